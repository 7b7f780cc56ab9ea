/*
 * Builds the data behind the manage view from answers already parsed, asking Docker nothing
 * itself. installedServices joins the container list and the image details into one record per
 * service, matching first by service name and then by image reference. The caller places those
 * records in a stackView, which stackDocument writes as one line of JSON with its keys in the
 * order they are listed.
 */
#include "stack_document.h"

#include <nlohmann/json.hpp>

#include "run_progress.h"

std::vector<installedService> installedServices(const psAnswer& ps, const imageInspectAnswer& images) {
  // The progress model reads ps answers for the install run; the manage
  // view shows containers in the same words.
  runProgress progress;
  progress.applyPs(ps);
  std::vector<installedService> out;
  for (const serviceProgress& s : progress.services()) {
    installedService service{s.name, s.container, s.health, "", "", "", ""};
    for (const containerStatus& c : ps.containers) {
      // A container without an image reference is passed over too, so a later one of the same
      // service can still supply it.
      if (c.Service != s.name || c.Image.empty()) continue;
      service.image = c.Image;
      service.tag = imageTag(c.Image);
      // When the image is not found, the reference and tag from ps stand and the digest and date
      // stay empty.
      if (const imageDetails* image = findImage(images, c.Image)) {
        imageVersion v = describeImage(*image, c.Image);
        service.digest = v.digest;
        service.created = v.created;
      }
      break;
    }
    out.push_back(std::move(service));
  }
  return out;
}

std::string stackDocument(const stackView& view) {
  using json = nlohmann::ordered_json;
  json services = json::array();
  for (const installedService& s : view.services)
    services.push_back({{"name", s.name},
                        {"container", s.container},
                        {"health", s.health},
                        {"image", s.image},
                        {"tag", s.tag},
                        {"digest", s.digest},
                        {"created", s.created}});
  json doc = {{"installed", view.installed},
              {"url", view.url},
              {"workDir", view.workDir},
              {"services", std::move(services)},
              {"dataBytes", view.dataBytes ? json(*view.dataBytes) : json(nullptr)},
              {"lastBackup", nullptr},
              {"dockerAnswers", view.dockerAnswers}};
  if (view.lastBackup) doc["lastBackup"] = {{"name", view.lastBackup->name}, {"createdAt", view.lastBackup->createdAt}};
  // Without the replace handler, dump would throw on a path that is not valid UTF-8.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}
