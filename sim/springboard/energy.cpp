#include "sim/springboard/energy.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sim {
namespace {

using nlohmann::json;

int indexOf(ct::Rate rate) {
  switch (rate) {
    case ct::Rate::R2G:
      return 0;
    case ct::Rate::R3G:
      return 1;
    case ct::Rate::R4G:
    case ct::Rate::Unknown:
      break;
  }
  return 2;
}

// A bad value found while reading a profile: where it is and what was wanted.
struct Bad {
  std::string where, what;
};

double number(const json& object, const std::string& key, const std::string& where,
              bool positive = false) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) throw Bad{where + "." + key, "a number"};
  const double v = it->get<double>();
  if (positive ? !(v > 0) : !(v >= 0)) {
    throw Bad{where + "." + key, positive ? "a number above 0" : "a number of 0 or more"};
  }
  return v;
}

const json& object(const json& parent, const std::string& key, const std::string& where) {
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_object()) throw Bad{where + "." + key, "an object"};
  return *it;
}

TechnologyPower technology(const json& t, const std::string& where) {
  TechnologyPower p;
  const json& paging = object(t, "paging", where);
  p.pagingMw = number(paging, "mw", where + ".paging");
  p.pagingMs = number(paging, "ms", where + ".paging");
  p.pagingEveryMs = number(paging, "every_ms", where + ".paging", true);
  const json& promotion = object(t, "promotion", where);
  p.promotionMw = number(promotion, "mw", where + ".promotion");
  p.promotionMs = number(promotion, "ms", where + ".promotion");
  auto tail = t.find("tail");
  if (tail == t.end() || !tail->is_array() || tail->empty()) {
    throw Bad{where + ".tail", "a list of stages, each with mw and ms"};
  }
  for (size_t i = 0; i < tail->size(); ++i) {
    const json& stage = (*tail)[i];
    const std::string at = where + ".tail[" + std::to_string(i) + "]";
    if (!stage.is_object()) throw Bad{at, "an object with mw and ms"};
    p.tail.emplace_back(number(stage, "mw", at), number(stage, "ms", at));
  }
  p.connectedMw = number(object(t, "connected", where), "mw", where + ".connected");
  auto assumed = t.find("assumed");
  if (assumed != t.end()) {
    if (!assumed->is_boolean()) throw Bad{where + ".assumed", "true or false"};
    p.assumed = assumed->get<bool>();
  }
  return p;
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string programFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

double TechnologyPower::tailMj() const {
  double mj = 0;
  for (const auto& [mw, ms] : tail) mj += mw * ms / 1000;
  return mj;
}

const TechnologyPower& PowerProfile::of(ct::Rate rate) const {
  return technologies[indexOf(rate)];
}

std::string PowerProfile::assumedTechnologies() const {
  std::string out;
  const char* names[] = {"2G", "3G", "4G"};
  for (int i = 0; i < 3; ++i) {
    if (technologies[i].assumed) out += (out.empty() ? "" : ", ") + std::string(names[i]);
  }
  return out;
}

std::optional<PowerProfile> parsePowerProfile(const std::string& text, const std::string& origin,
                                              std::string* error) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    if (error) *error = "power profile " + origin + ": not valid JSON";
    return std::nullopt;
  }
  try {
    if (!doc.is_object()) throw Bad{"the file", "an object"};
    PowerProfile p;
    p.origin = origin;
    auto name = doc.find("name");
    if (name == doc.end() || !name->is_string() || name->get<std::string>().empty()) {
      throw Bad{"name", "a text"};
    }
    p.name = name->get<std::string>();
    auto title = doc.find("title");
    p.title = title != doc.end() && title->is_string() ? title->get<std::string>() : p.name;
    p.burstsPerHour =
        number(object(doc, "background", "profile"), "bursts_per_hour", "profile.background");
    const json& techs = object(doc, "technologies", "profile");
    const char* names[] = {"2G", "3G", "4G"};
    for (int i = 0; i < 3; ++i) {
      p.technologies[i] = technology(object(techs, names[i], "technologies"),
                                     "technologies." + std::string(names[i]));
    }
    return p;
  } catch (const Bad& bad) {
    if (error) *error = "power profile " + origin + ": " + bad.where + ": expected " + bad.what;
    return std::nullopt;
  }
}

std::vector<std::string> powerProfileFolders() {
  std::vector<std::string> folders;
  if (const char* env = std::getenv("KELVANE_POWER_PROFILES"); env && *env)
    folders.emplace_back(env);
  std::string bin = programFolder();
  if (!bin.empty()) folders.push_back(bin + "/../share/kelvane/power-profiles");
  return folders;
}

std::optional<PowerProfile> loadPowerProfile(const std::string& nameOrFile, std::string* error) {
  const bool isFile =
      nameOrFile.find('/') != std::string::npos ||
      (nameOrFile.size() > 5 && nameOrFile.compare(nameOrFile.size() - 5, 5, ".json") == 0);
  std::vector<std::string> candidates;
  if (isFile) {
    candidates.push_back(nameOrFile);
  } else {
    for (const std::string& folder : powerProfileFolders()) {
      candidates.push_back(folder + "/" + nameOrFile + ".json");
    }
  }
  for (const std::string& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    return parsePowerProfile(text.str(), path, error);
  }
  if (error) {
    *error = isFile ? "cannot read the power profile " + nameOrFile
                    : "no power profile named " + nameOrFile + " (the shipped ones are " +
                          "lte-modern and lte-2012; a FILE path reads any other)";
  }
  return std::nullopt;
}

void EnergyMeter::add(const Span& span) {
  const PhoneState& s = span.state;
  const double seconds = span.to - span.from;
  if (seconds <= 0) return;
  energy_.seconds += seconds;
  const ct::Rate rate = s.technology();
  const TechnologyPower& t = profile_.of(rate);
  const bool radioOn = !s.airplane;
  const bool call = radioOn && s.call != CallState::None;
  const bool download = radioOn && s.downloads > 0 && !s.onWiFi() && s.data;

  if (call && !inCall_) energy_.callsMj += t.promotionMj();
  if (download && !downloading_ && !call) energy_.downloadsMj += t.promotionMj();
  if (!download && downloading_) energy_.downloadsMj += profile_.of(downloadTechnology_).tailMj();
  inCall_ = call;
  downloading_ = download;
  if (download) downloadTechnology_ = rate;

  if (call) {
    energy_.callsMj += t.connectedMw * seconds;
  } else if (download) {
    energy_.downloadsMj += t.connectedMw * seconds;
  } else if (radioOn) {
    energy_.pagingMj += t.pagingAverageMw() * seconds;
    if (s.data && !s.onWiFi()) {
      const double bursts = profile_.burstsPerHour * seconds / 3600;
      energy_.bursts += bursts;
      energy_.burstsMj += bursts * t.burstMj();
    }
  }
}

std::string energyModelText(const PowerProfile& p) {
  std::string assumed = p.assumedTechnologies();
  return "cellular radio only, profile " + p.name + ": idle paging by the technology in force; " +
         fixed(p.burstsPerHour, p.burstsPerHour == static_cast<long>(p.burstsPerHour) ? 0 : 1) +
         " background bursts an hour while cellular data is on and the phone is off Wi-Fi, "
         "each a promotion and a tail; Wi-Fi traffic not charged; a call or a download on "
         "cellular is one promotion and connected power (a download also a tail)" +
         (assumed.empty() ? "" : "; " + assumed + " figures assumed");
}

}  // namespace sim
