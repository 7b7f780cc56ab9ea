#pragma once

#include <string>

// Values several tests share.

// The recorded stack of tests/fixtures/docker-26.1/ (image-inspect-stack.json
// and the ps answers beside it): its images' references and digests.
inline const std::string backendRef = "127.0.0.1:5000/vemra/vemra-backend:latest";
inline const std::string frontendRef = "127.0.0.1:5000/vemra/vemra-frontend:latest";
inline const std::string postgresDigest = "sha256:d330edf78afc7ca487949c65c08676c9926cd804a092a252e9c86deffd96fa23";
inline const std::string backendDigest = "sha256:8cd1277e69311208b3316bf77dd118b367083868a56173152cb90872ee6e7412";
inline const std::string frontendDigest = "sha256:79d979b678dd1d16484af9f5b2d886efe500cc206df8a01296f519eb85cb0219";
inline const std::string caddyDigest = "sha256:2c9b1cd66a30c9f00bd61b9595fc4f5c95c28e9adebb08c1af22b1b48c7947ff";
/// The backend image's id in that recording.
inline const std::string backendId = "sha256:ce2375e5c1c7f47785ba549ee712c70506afde51484ae94174ec35489c2d0405";

// Secrets shaped like the generated ones: unpadded base64url, with "-" and
// "_" in them.
inline const std::string dbPassword = "q-7Zk_2mN0pR4sT6vX8yA1cE3gI5kM7o";
inline const std::string jwtSecret = "Jw_0-aB1cD2eF3gH4iJ5kL6mN7oP8qR9sT0uV1wX2yZ3_-a4B5c6D7e8F9g0H1i2";

// The .env of an installed stack, for tests that start from one.
inline const std::string installedEnv =
    "VEMRA_DB_PASSWORD=c2VjcmV0cGFzc3dvcmQ\nVEMRA_JWT_SECRET=and0c2VjcmV0\n"
    "VEMRA_PUBLIC_HOSTNAME=vemra.example.com\nVEMRA_HTTP_PORT=8080\nVEMRA_HTTPS_PORT=8443\n";
