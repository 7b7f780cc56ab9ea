#include "backup_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "files.h"
#include "platform.h"
#include "sha256.h"

// The layout, in 512-byte blocks as tar counts them:
//
//   header "manifest.json" | manifest, a fixed-size slot | header m1 | m1 … | two zero blocks
//
// The manifest comes first so that a reader learns what to expect before any
// data, but its checksums are known only once every member has streamed by.
// So the writer reserves a slot of fixed size for it, streams the members
// after the slot, and then writes the manifest into the slot, padded with
// spaces (which JSON allows after a value). Each member's header is likewise
// written as a placeholder and completed once its size is known. The file is
// written once, through one buffer, and never held in memory.

namespace {

constexpr size_t blockSize = 512;
constexpr size_t manifestSlot = 64 * 1024;
constexpr size_t bufferSize = 128 * 1024;
constexpr const char* manifestName = "manifest.json";
// What follows a backup's name in the temporary name durableFile gives it.
constexpr std::string_view temporaryTail = ".tmp-XXXXXX";

using block = std::array<char, blockSize>;

uint64_t paddingOf(uint64_t size) { return (blockSize - size % blockSize) % blockSize; }

backupResult failure(backupProblem problem, std::string reason) {
  backupResult r;
  r.problem = problem;
  r.reason = std::move(reason);
  return r;
}

// The failure of `member`'s source, which said `error`.
backupResult sourceFailure(const std::string& member, const std::string& error) {
  backupResult r = failure(backupProblem::sourceFailed, "impossibile leggere " + member + ": " + error);
  r.member = member;
  return r;
}

// --- tar headers ------------------------------------------------------------

// `value` in octal, zero-padded, in the first width-1 bytes of `field` and a
// NUL after them.
void putOctal(char* field, size_t width, uint64_t value) {
  for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
  field[width - 1] = '\0';
}

// A size field: octal up to 8 GiB - 1; beyond that, the base-256 form
// (first byte 0x80, then the value big-endian) that GNU tar and libarchive
// (macOS's tar) read.
void putSize(char* field, uint64_t size) {
  if (size < (uint64_t(1) << 33)) return putOctal(field, 12, size);
  field[0] = static_cast<char>(0x80);
  for (size_t i = 11; i > 0; --i, size >>= 8) field[i] = static_cast<char>(size & 0xff);
  for (size_t i = 1; i < 4; ++i) field[i] = 0;
}

unsigned headerChecksum(const block& h) {
  unsigned sum = 0;
  for (size_t i = 0; i < blockSize; ++i)
    sum += (i >= 148 && i < 156) ? unsigned(' ') : static_cast<unsigned char>(h[i]);
  return sum;
}

block tarHeader(std::string_view name, uint64_t size, std::time_t mtime) {
  block h{};
  std::memcpy(h.data(), name.data(), name.size());
  putOctal(&h[100], 8, 0600);
  putOctal(&h[108], 8, 0);
  putOctal(&h[116], 8, 0);
  putSize(&h[124], size);
  putOctal(&h[136], 12, static_cast<uint64_t>(std::max<std::time_t>(mtime, 0)));
  h[156] = '0';
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  std::memcpy(&h[265], "vemra", 5);
  std::memcpy(&h[297], "vemra", 5);
  putOctal(&h[148], 7, headerChecksum(h));
  h[155] = ' ';
  return h;
}

bool parseOctal(const char* field, size_t width, uint64_t& value) {
  value = 0;
  size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  size_t digits = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) value = value * 8 + uint64_t(field[i] - '0');
  for (; i < width; ++i)
    if (field[i] != ' ' && field[i] != '\0') return false;
  return digits > 0;
}

bool parseSize(const char* field, uint64_t& size) {
  if (!(static_cast<unsigned char>(field[0]) & 0x80)) return parseOctal(field, 12, size);
  if (static_cast<unsigned char>(field[0]) != 0x80 || field[1] || field[2] || field[3]) return false;
  size = 0;
  for (size_t i = 4; i < 12; ++i) size = size << 8 | static_cast<unsigned char>(field[i]);
  return true;
}

bool allZero(const char* bytes, size_t n) {
  return std::all_of(bytes, bytes + n, [](char c) { return c == 0; });
}

struct tarEntry {
  std::string name;
  uint64_t size = 0;
};

// --- files --------------------------------------------------------------------

class fileHandle {
 public:
  explicit fileHandle(int fd) : fd(fd) {}
  ~fileHandle() {
    if (fd >= 0) close(fd);
  }
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  int get() const { return fd; }

 private:
  int fd;
};

// Writes all of `bytes` at `offset`; 0 or the errno.
int writeAt(int fd, const char* bytes, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t w = pwrite(fd, bytes, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return 0;
}

// Reads the archive front to back, checking every structure it crosses.
class archiveReader {
 public:
  archiveReader(int fd, std::string path) : fd(fd), path(std::move(path)) {}

  // Exactly n bytes, or the problem: a short read is a truncated file.
  backupResult readExact(char* into, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = read(fd, into + done, n - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return failure(backupProblem::unreadable,
                       "impossibile leggere il file di backup " + path + ": " + fileFailureReason(errno));
      }
      if (r == 0) return truncated();
      done += static_cast<size_t>(r);
    }
    return {};
  }

  backupResult truncated() const {
    return failure(backupProblem::truncated,
                   "il file di backup " + path + " è incompleto: finisce prima del previsto (copia interrotta?)");
  }

  // The next header; `end` when it is a zero block (the archive's end).
  backupResult readHeader(tarEntry& entry, bool& end) {
    block h;
    if (backupResult r = readExact(h.data(), h.size()); !r.ok()) return r;
    end = allZero(h.data(), h.size());
    if (end) return {};
    uint64_t sum = 0;
    if (!parseOctal(&h[148], 8, sum) || sum != headerChecksum(h))
      return failure(backupProblem::altered, "il file di backup " + path + " è danneggiato: un'intestazione è alterata");
    entry.name.assign(h.data(), strnlen(h.data(), 100));
    if (!allZero(&h[345], 155)) entry.name = std::string(&h[345], strnlen(&h[345], 155)) + "/" + entry.name;
    if (!isSafeMemberName(entry.name))
      return failure(backupProblem::badName,
                     "il file di backup " + path + " contiene un nome di file non ammesso: " + entry.name);
    if ((h[156] != '0' && h[156] != '\0') || !parseSize(&h[124], entry.size))
      return failure(backupProblem::badName,
                     "il file di backup " + path + " contiene un elemento che non è un file: " + entry.name);
    return {};
  }

  // Streams `size` bytes and the padding after them; each piece goes to
  // `onBytes` when given, and into `digest`.
  backupResult streamData(uint64_t size, sha256& digest, const std::function<std::string(std::string_view)>& onBytes) {
    std::vector<char> buffer(bufferSize);
    for (uint64_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      if (backupResult r = readExact(buffer.data(), n); !r.ok()) return r;
      digest.update(buffer.data(), n);
      if (onBytes)
        if (std::string error = onBytes(std::string_view(buffer.data(), n)); !error.empty())
          return failure(backupProblem::diskFailed, error);
      left -= n;
    }
    return skipPadding(size);
  }

  // Passes over `size` bytes and the padding after them without reading
  // them; a file that ends before them is found truncated by the next read.
  backupResult skipData(uint64_t size) {
    if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return truncated();
    if (lseek(fd, static_cast<off_t>(size), SEEK_CUR) < 0)
      return failure(backupProblem::unreadable,
                     "impossibile leggere il file di backup " + path + ": " + fileFailureReason(errno));
    return skipPadding(size);
  }

  backupResult skipPadding(uint64_t size) {
    block pad;
    size_t n = static_cast<size_t>(paddingOf(size));
    if (backupResult r = readExact(pad.data(), n); !r.ok()) return r;
    if (!allZero(pad.data(), n))
      return failure(backupProblem::altered, "il file di backup " + path + " è danneggiato: byte alterati tra i file");
    return {};
  }

  // Whether everything from here to the end of the file is zero.
  bool restIsZero() {
    block chunk;
    for (;;) {
      ssize_t r = read(fd, chunk.data(), chunk.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return r == 0;
      if (!allZero(chunk.data(), static_cast<size_t>(r))) return false;
    }
  }

  const std::string& name() const { return path; }

 private:
  int fd;
  std::string path;
};

// --- the manifest ---------------------------------------------------------------

std::string isoTime(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string renderManifest(const backupManifest& m) {
  nlohmann::ordered_json doc;
  doc["format"] = "vemra-backup";
  doc["formatVersion"] = m.formatVersion;
  doc["createdAt"] = m.createdAt;
  doc["installerVersion"] = m.installerVersion;
  doc["kind"] = m.kind;
  doc["images"] = nlohmann::ordered_json::array();
  for (const backupImage& i : m.images)
    doc["images"].push_back({{"service", i.service}, {"image", i.image}, {"digest", i.digest}});
  doc["members"] = nlohmann::ordered_json::array();
  for (const backupEntry& e : m.members)
    doc["members"].push_back({{"name", e.name}, {"size", e.size}, {"sha256", e.sha256}});
  return doc.dump(2) + "\n";
}

bool isHexDigest(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string requiredString(const nlohmann::json& doc, const char* key, bool& ok) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) {
    ok = false;
    return {};
  }
  return it->get<std::string>();
}

backupResult parseManifest(const std::string& text, const std::string& path) {
  auto bad = [&](const std::string& why) {
    return failure(backupProblem::badManifest, "il manifesto del backup " + path + " non è valido: " + why);
  };
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return bad("non è un documento JSON leggibile");
  if (doc.value("format", nlohmann::json()) != "vemra-backup") return bad("manca \"format\": \"vemra-backup\"");
  auto version = doc.find("formatVersion");
  if (version == doc.end() || !version->is_number_integer()) return bad("manca la versione del formato");
  backupResult r;
  r.manifest.formatVersion = version->get<int>();
  if (r.manifest.formatVersion > backupFormatVersion)
    return failure(backupProblem::newerFormat, "il backup " + path + " è stato creato da una versione più recente " +
                                                   "dell'installer (formato " +
                                                   std::to_string(r.manifest.formatVersion) + "): aggiorna l'installer");
  if (r.manifest.formatVersion < 1) return bad("versione del formato sconosciuta");
  bool ok = true;
  r.manifest.createdAt = requiredString(doc, "createdAt", ok);
  r.manifest.installerVersion = requiredString(doc, "installerVersion", ok);
  r.manifest.kind = requiredString(doc, "kind", ok);
  if (!ok) return bad("mancano la data, la versione dell'installer o il tipo");

  auto images = doc.find("images");
  if (images == doc.end() || !images->is_array()) return bad("manca l'elenco delle immagini");
  for (const nlohmann::json& i : *images) {
    if (!i.is_object()) return bad("un'immagine non è descritta correttamente");
    backupImage image{requiredString(i, "service", ok), requiredString(i, "image", ok), requiredString(i, "digest", ok)};
    if (!ok) return bad("un'immagine non è descritta correttamente");
    r.manifest.images.push_back(std::move(image));
  }

  auto members = doc.find("members");
  if (members == doc.end() || !members->is_array()) return bad("manca l'elenco dei file");
  std::set<std::string> seen;
  for (const nlohmann::json& m : *members) {
    if (!m.is_object()) return bad("un file non è descritto correttamente");
    backupEntry e;
    e.name = requiredString(m, "name", ok);
    e.sha256 = requiredString(m, "sha256", ok);
    auto size = m.find("size");
    if (!ok || size == m.end() || !size->is_number_unsigned()) return bad("un file non è descritto correttamente");
    e.size = size->get<uint64_t>();
    if (!isSafeMemberName(e.name) || e.name == manifestName)
      return failure(backupProblem::badName,
                     "il manifesto del backup " + path + " contiene un nome di file non ammesso: " + e.name);
    if (!seen.insert(e.name).second) return bad("il file " + e.name + " è elencato due volte");
    if (!isHexDigest(e.sha256)) return bad("l'impronta SHA-256 di " + e.name + " non è valida");
    r.manifest.members.push_back(std::move(e));
  }
  return r;
}

// Reads the header and the manifest at the start of the file.
backupResult readManifest(archiveReader& in) {
  tarEntry entry;
  bool end = false;
  backupResult header = in.readHeader(entry, end);
  if (!header.ok() || end || entry.name != manifestName || entry.size > manifestSlot) {
    if (header.problem == backupProblem::unreadable || header.problem == backupProblem::truncated) return header;
    return failure(backupProblem::notABackup,
                   "il file " + in.name() + " non è un backup di vemra: non inizia con il manifesto");
  }
  std::string text(static_cast<size_t>(entry.size), '\0');
  if (backupResult r = in.readExact(text.data(), text.size()); !r.ok()) return r;
  if (backupResult r = in.skipPadding(entry.size); !r.ok()) return r;
  return parseManifest(text, in.name());
}

// Walks the members after the manifest in its order, checking each one's
// checksum, up to `wanted` (to the archive's end when empty); `onBytes`
// receives the bytes of `wanted`.
backupResult walkMembers(archiveReader& in, backupResult found, const std::string& wanted,
                         const std::function<std::string(std::string_view)>& onBytes) {
  for (const backupEntry& expected : found.manifest.members) {
    tarEntry entry;
    bool end = false;
    if (backupResult r = in.readHeader(entry, end); !r.ok()) return r;
    if (end || entry.name != expected.name || entry.size != expected.size)
      return failure(backupProblem::badManifest, "il manifesto del backup " + in.name() +
                                                     " non corrisponde al contenuto: manca " + expected.name +
                                                     " con la dimensione elencata");
    if (!wanted.empty() && wanted != expected.name) {
      if (backupResult r = in.skipData(entry.size); !r.ok()) return r;
      continue;
    }
    sha256 digest;
    if (backupResult r = in.streamData(entry.size, digest, onBytes); !r.ok()) return r;
    if (digest.hexDigest() != expected.sha256)
      return failure(backupProblem::altered, "il file di backup " + in.name() + " è danneggiato: il contenuto di " +
                                                 expected.name + " non corrisponde al manifesto");
    if (wanted == expected.name) return found;
  }
  // Two zero blocks end the archive. Only zeros may follow them: the
  // padding that tar adds when it makes an archive itself.
  for (int i = 0; i < 2; ++i) {
    tarEntry entry;
    bool end = false;
    if (backupResult r = in.readHeader(entry, end); !r.ok()) return r;
    if (!end)
      return failure(backupProblem::badManifest, "il backup " + in.name() + " contiene " + entry.name +
                                                     ", che il manifesto non elenca");
  }
  if (!in.restIsZero())
    return failure(backupProblem::altered, "il file di backup " + in.name() + " è danneggiato: dati in più dopo la fine");
  return found;
}

int openBackup(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

backupResult openFailure(const std::string& path, int err) {
  return failure(backupProblem::unreadable, "impossibile aprire il file di backup " + path + ": " +
                                                fileFailureReason(err));
}

backupResult openAndCheck(const std::string& path, const std::string& wanted,
                          const std::function<std::string(std::string_view)>& onBytes, const std::string& shownAs) {
  fileHandle fd(openBackup(path));
  if (fd.get() < 0) return openFailure(shownAs, errno);
  archiveReader in(fd.get(), shownAs);
  backupResult found = readManifest(in);
  if (!found.ok()) return found;
  if (!wanted.empty() && std::none_of(found.manifest.members.begin(), found.manifest.members.end(),
                                      [&](const backupEntry& e) { return e.name == wanted; }))
    return failure(backupProblem::missingMember, "il backup " + shownAs + " non contiene " + wanted);
  return walkMembers(in, std::move(found), wanted, onBytes);
}

// --- writing --------------------------------------------------------------------

// The archive being written at the temporary path: what is known so far.
class archiveWriter {
 public:
  archiveWriter(int fd, std::string finalPath) : fd(fd), finalPath(std::move(finalPath)), buffer(bufferSize) {}

  // The manifest's header and slot stay zero for now; members start after.
  void reserveManifest() { offset = blockSize + manifestSlot; }

  backupResult addMember(const backupMemberSource& member, std::time_t mtime, backupEntry& written) {
    uint64_t headerAt = offset;
    offset += blockSize;
    sha256 digest;
    uint64_t size = 0;
    if (member.filler) {
      if (backupResult r = fill(member, digest, size); !r.ok()) return r;
    } else {
      if (backupResult r = pull(member, digest, size); !r.ok()) return r;
    }
    offset += size;
    block zeros{};
    if (backupResult r = put(zeros.data(), static_cast<size_t>(paddingOf(size)), offset); !r.ok()) return r;
    offset += paddingOf(size);
    block header = tarHeader(member.name, size, mtime);
    if (backupResult r = put(header.data(), header.size(), headerAt); !r.ok()) return r;
    written = {member.name, size, digest.hexDigest()};
    return {};
  }

  // A member pulled from its source through the buffer into the file at
  // `offset`, hashed on the way.
  backupResult pull(const backupMemberSource& member, sha256& digest, uint64_t& size) {
    for (;;) {
      backupChunk chunk = member.source(buffer.data(), buffer.size());
      if (!chunk.error.empty())
        return sourceFailure(member.name, chunk.error);
      if (chunk.bytes == 0) break;
      if (chunk.bytes > buffer.size())
        return sourceFailure(member.name, "troppi byte in una volta");
      digest.update(buffer.data(), chunk.bytes);
      if (backupResult r = put(buffer.data(), chunk.bytes, offset + size); !r.ok()) return r;
      size += chunk.bytes;
    }
    return {};
  }

  // A member written into the file by its filler, from `offset` on, and
  // read back for its size and checksum as it grows: each time the filler
  // calls back, what it wrote since is hashed (from the page cache, where
  // it just went) and sent on its way to the disk, so that neither the
  // reading nor the final fsync waits until the end.
  backupResult fill(const backupMemberSource& member, sha256& digest, uint64_t& size) {
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return diskFailure(errno);
    int readError = 0;
    auto catchUp = [&] {
      if (readError != 0) return;
      struct stat st{};
      if (fstat(fd, &st) != 0) {
        readError = errno;
        return;
      }
      uint64_t end = static_cast<uint64_t>(st.st_size);
      uint64_t from = offset + size;
      while (offset + size < end) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - offset - size));
        ssize_t n = pread(fd, buffer.data(), want, static_cast<off_t>(offset + size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          readError = n < 0 ? errno : EIO;
          return;
        }
        digest.update(buffer.data(), static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
      }
      if (offset + size > from) platform::startWriteback(fd, from, offset + size - from);
    };
    if (std::string error = member.filler(fd, catchUp); !error.empty())
      return sourceFailure(member.name, error);
    catchUp();
    if (readError != 0) return diskFailure(readError);
    return {};
  }

  backupResult finish(const backupManifest& manifest, std::time_t mtime) {
    block zeros{};
    for (int i = 0; i < 2; ++i, offset += blockSize)
      if (backupResult r = put(zeros.data(), zeros.size(), offset); !r.ok()) return r;
    std::string text = renderManifest(manifest);
    if (text.size() > manifestSlot)
      return failure(backupProblem::badManifest, "il manifesto del backup è troppo grande (" +
                                                 std::to_string(text.size()) + " byte)");
    // Spaces fill the slot: JSON allows them after the document.
    text.insert(text.size() - 1, manifestSlot - text.size(), ' ');
    block header = tarHeader(manifestName, manifestSlot, mtime);
    if (backupResult r = put(header.data(), header.size(), 0); !r.ok()) return r;
    return put(text.data(), text.size(), blockSize);
  }

 private:
  backupResult put(const char* bytes, size_t n, uint64_t at) {
    if (int err = writeAt(fd, bytes, n, at); err != 0) return diskFailure(err);
    return {};
  }

  backupResult diskFailure(int err) const {
    return failure(backupProblem::diskFailed, "impossibile scrivere il backup " + finalPath + ": " +
                                                  fileFailureReason(err));
  }

  int fd;
  std::string finalPath;
  std::vector<char> buffer;
  uint64_t offset = 0;
};

bool sameMembers(const std::vector<backupEntry>& a, const std::vector<backupEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const backupEntry& x, const backupEntry& y) {
    return x.name == y.name && x.size == y.size && x.sha256 == y.sha256;
  });
}

}  // namespace

bool isSafeMemberName(std::string_view name) {
  if (name.empty() || name.size() > 99 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f && c != '/' && c != '\\'; });
}

backupResult writeBackup(const std::string& dir, const std::string& name, const backupDescription& description,
                         const std::vector<backupMemberSource>& members, const std::function<std::string()>& nextName) {
  std::set<std::string> names;
  for (const backupMemberSource& m : members)
    if (!isSafeMemberName(m.name) || m.name == manifestName || !names.insert(m.name).second)
      return failure(backupProblem::badName, "nome di file non ammesso nel backup: " + m.name);
  if (!isSafeMemberName(name)) return failure(backupProblem::badName, "nome del backup non ammesso: " + name);

  std::string path = joinPath(dir, name);
  if (std::string error = makeDirs(dir); !error.empty()) return failure(backupProblem::diskFailed, error);
  if (chmod(dir.c_str(), 0700) != 0)
    return failure(backupProblem::diskFailed, "impossibile proteggere la cartella " + dir + ": " +
                                                  fileFailureReason(errno));

  durableFile file(dir, name, 0600);
  if (file.fd() < 0)
    return failure(backupProblem::diskFailed, "impossibile scrivere il backup " + path + ": " + fileFailureReason(file.error()));

  backupManifest manifest;
  manifest.formatVersion = backupFormatVersion;
  manifest.createdAt = isoTime(description.createdAt);
  manifest.installerVersion = description.installerVersion;
  manifest.kind = description.kind;
  manifest.images = description.images;

  archiveWriter out(file.fd(), path);
  out.reserveManifest();
  for (const backupMemberSource& member : members) {
    backupEntry written;
    if (backupResult r = out.addMember(member, description.createdAt, written); !r.ok()) return r;
    manifest.members.push_back(std::move(written));
  }
  if (backupResult r = out.finish(manifest, description.createdAt); !r.ok()) return r;
  if (fsync(file.fd()) != 0)
    return failure(backupProblem::diskFailed, "impossibile scrivere il backup " + path + ": " + fileFailureReason(errno));

  // Read back what reached the disk before it takes the backup's name.
  backupResult check = verifyBackup(file.temporaryPath());
  if (!check.ok()) return failure(check.problem, "il backup appena scritto non supera la verifica: " + check.reason);
  if (!sameMembers(check.manifest.members, manifest.members))
    return failure(backupProblem::altered, "il backup appena scritto non corrisponde a quanto letto");

  // A file that took the name meanwhile (an upload that finished in the
  // same second) stays; the backup takes the next name.
  std::string kept = name;
  for (;;) {
    commitResult done = file.commit(kept, existingFile::keep);
    if (done.ok()) break;
    std::string next = done.end == commitResult::ending::nameTaken && nextName ? nextName() : std::string();
    if (done.end == commitResult::ending::nameTaken && (next.empty() || next == kept || !isSafeMemberName(next)))
      return failure(backupProblem::nameTaken, "impossibile scrivere il backup " + joinPath(dir, kept) +
                                                   ": esiste già un file con questo nome");
    if (done.end != commitResult::ending::nameTaken)
      return failure(backupProblem::diskFailed, "impossibile scrivere il backup " + joinPath(dir, kept) + ": " +
                                                    fileFailureReason(done.err));
    kept = next;
  }
  backupResult done;
  done.manifest = std::move(manifest);
  done.name = std::move(kept);
  return done;
}

backupExpectation restoreExpectation(std::string shownAs) {
  backupExpectation expected;
  expected.required.assign(std::begin(stackBackupMembers), std::end(stackBackupMembers));
  expected.shownAs = std::move(shownAs);
  return expected;
}

backupResult verifyBackup(const std::string& path, const backupExpectation& expected) {
  const std::string& shown = expected.shownAs.empty() ? path : expected.shownAs;
  backupResult found = openAndCheck(path, "", nullptr, shown);
  if (!found.ok()) return found;
  for (std::string_view member : expected.required)
    if (std::none_of(found.manifest.members.begin(), found.manifest.members.end(),
                     [member](const backupEntry& e) { return e.name == member; }))
      return failure(backupProblem::missingMember, "il backup " + shown + " non contiene " + std::string(member) +
                                                       ", che serve per il ripristino");
  return found;
}

backupResult readBackupManifest(const std::string& path) {
  fileHandle fd(openBackup(path));
  if (fd.get() < 0) return openFailure(path, errno);
  archiveReader in(fd.get(), path);
  return readManifest(in);
}

bool isBackupTemporaryName(std::string_view fileName) {
  if (!isDurableTemporaryName(fileName)) return false;
  // "." + the backup's name + ".tmp-" + six characters
  return isSafeMemberName(fileName.substr(1, fileName.size() - 1 - temporaryTail.size()));
}

backupResult extractBackupMember(const std::string& path, const std::string& member,
                                 const std::function<std::string(std::string_view)>& sink) {
  if (member.empty() || member == manifestName)
    return failure(backupProblem::missingMember, "il backup " + path + " non contiene " + member);
  return openAndCheck(path, member, sink, path);
}
