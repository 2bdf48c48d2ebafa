#include "sim/springboard/energy.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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

// A power figure with the phone's base power taken out when the source measured the whole
// phone (`"includes_base": true` beside it).
double power(const json& figure, const std::string& key, const std::string& where, double baseMw) {
  const double mw = number(figure, key, where);
  auto whole = figure.find("includes_base");
  if (whole == figure.end()) return mw;
  if (!whole->is_boolean()) throw Bad{where + ".includes_base", "true or false"};
  return whole->get<bool>() ? std::max(0.0, mw - baseMw) : mw;
}

TechnologyPower technology(const json& t, const std::string& where, double baseMw) {
  TechnologyPower p;
  const json& paging = object(t, "paging", where);
  p.pagingMw = power(paging, "mw", where + ".paging", baseMw);
  p.pagingMs = number(paging, "ms", where + ".paging");
  p.pagingEveryMs = number(paging, "every_ms", where + ".paging", true);
  const json& promotion = object(t, "promotion", where);
  p.promotionMw = power(promotion, "mw", where + ".promotion", baseMw);
  p.promotionMs = number(promotion, "ms", where + ".promotion");
  auto tail = t.find("tail");
  if (tail == t.end() || !tail->is_array() || tail->empty()) {
    throw Bad{where + ".tail", "a list of stages, each with mw and ms"};
  }
  for (size_t i = 0; i < tail->size(); ++i) {
    const json& stage = (*tail)[i];
    const std::string at = where + ".tail[" + std::to_string(i) + "]";
    if (!stage.is_object()) throw Bad{at, "an object with mw and ms"};
    p.tail.emplace_back(power(stage, "mw", at, baseMw), number(stage, "ms", at));
  }
  // Either one connected power for calls and downloads, or the throughput model: a base power
  // with no traffic (calls) and a downlink coefficient at the download throughput.
  const json& connected = object(t, "connected", where);
  const std::string at = where + ".connected";
  if (connected.contains("mw")) {
    p.callMw = p.downloadMw = power(connected, "mw", at, baseMw);
  } else {
    p.callMw = power(connected, "beta_mw", at, baseMw);
    p.downloadMw = p.callMw + number(connected, "downlink_mw_per_mbps", at) *
                                  number(connected, "download_mbps", at);
  }
  auto assumed = t.find("assumed");
  if (assumed != t.end()) {
    if (!assumed->is_boolean()) throw Bad{where + ".assumed", "true or false"};
    p.assumed = assumed->get<bool>();
  }
  return p;
}

// Every `"ranges"` list in the file: each names a number beside it and the ends of its range.
void findRanges(const json& node, const std::string& pointer, const std::string& where,
                std::vector<ProfileRange>& out) {
  if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) {
      findRanges(node[i], pointer + "/" + std::to_string(i), where + "[" + std::to_string(i) + "]",
                 out);
    }
    return;
  }
  if (!node.is_object()) return;
  if (auto ranges = node.find("ranges"); ranges != node.end()) {
    if (!ranges->is_array()) throw Bad{where + ".ranges", "a list"};
    for (size_t i = 0; i < ranges->size(); ++i) {
      const json& r = (*ranges)[i];
      const std::string at = where + ".ranges[" + std::to_string(i) + "]";
      if (!r.is_object()) throw Bad{at, "an object with key, low, high and what"};
      auto key = r.find("key"), what = r.find("what");
      if (key == r.end() || !key->is_string() || !node.contains(key->get<std::string>()) ||
          !node[key->get<std::string>()].is_number()) {
        throw Bad{at + ".key", "the name of a number beside it"};
      }
      if (what == r.end() || !what->is_string()) throw Bad{at + ".what", "a text"};
      ProfileRange range;
      range.what = what->get<std::string>();
      range.pointer = pointer + "/" + key->get<std::string>();
      range.low = number(r, "low", at);
      range.high = number(r, "high", at);
      if (range.high < range.low) throw Bad{at + ".high", "a number of low or more"};
      if (auto unit = r.find("unit"); unit != r.end() && unit->is_string()) range.unit = *unit;
      if (auto assumed = r.find("assumed"); assumed != r.end() && assumed->is_boolean()) {
        range.assumed = assumed->get<bool>();
      }
      out.push_back(std::move(range));
    }
  }
  for (const auto& [key, value] : node.items()) {
    if (key != "ranges") findRanges(value, pointer + "/" + key, where + "." + key, out);
  }
}

PowerProfile profileOf(const json& doc, const std::string& origin) {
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
  if (doc.contains("base")) p.baseMw = number(object(doc, "base", "profile"), "mw", "profile.base");
  if (doc.contains("switch")) {
    const json& sw = object(doc, "switch", "profile");
    p.switchUpMj = number(sw, "to_faster_mj", "profile.switch");
    p.switchDownMj = number(sw, "to_slower_mj", "profile.switch");
  }
  if (doc.contains("battery")) {
    const json& battery = object(doc, "battery", "profile");
    p.batteryMwh = number(battery, "mwh", "profile.battery", true);
    auto text = battery.find("text");
    p.battery = text != battery.end() && text->is_string() ? text->get<std::string>() : "";
  }
  const json& techs = object(doc, "technologies", "profile");
  const char* names[] = {"2G", "3G", "4G"};
  for (int i = 0; i < 3; ++i) {
    p.technologies[i] = technology(object(techs, names[i], "technologies"),
                                   "technologies." + std::string(names[i]), p.baseMw);
  }
  findRanges(doc, "", "profile", p.ranges);
  if (p.ranges.size() > kMaxRanges) {
    throw Bad{"ranges", "at most " + std::to_string(kMaxRanges) + " ranged inputs"};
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
    PowerProfile p = profileOf(doc, origin);
    p.text = text;
    return p;
  } catch (const Bad& bad) {
    if (error) *error = "power profile " + origin + ": " + bad.where + ": expected " + bad.what;
    return std::nullopt;
  }
}

std::vector<PowerProfile> rangeCorners(const PowerProfile& profile) {
  std::vector<PowerProfile> out;
  const json doc = json::parse(profile.text, nullptr, false);
  if (doc.is_discarded()) return out;
  const size_t n = profile.ranges.size();
  for (size_t corner = 0; corner < (size_t{1} << n); ++corner) {
    json variant = doc;
    for (size_t i = 0; i < n; ++i) {
      const ProfileRange& r = profile.ranges[i];
      variant[json::json_pointer(r.pointer)] = (corner >> i) & 1 ? r.high : r.low;
    }
    try {
      PowerProfile p = profileOf(variant, profile.origin);
      p.text = profile.text;
      out.push_back(std::move(p));
    } catch (const Bad&) {
      return {};
    }
  }
  return out;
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

  // A change of technology while the radio stays on is a handover; coming back from airplane
  // mode the radio attaches afresh.
  if (radioOn && radioWasOn_ && rate != technology_) {
    energy_.switches += 1;
    energy_.switchesMj +=
        indexOf(rate) > indexOf(technology_) ? profile_.switchUpMj : profile_.switchDownMj;
  }
  radioWasOn_ = radioOn;
  if (radioOn) technology_ = rate;

  if (call && !inCall_) energy_.callsMj += t.promotionMj();
  if (download && !downloading_ && !call) energy_.downloadsMj += t.promotionMj();
  if (!download && downloading_) energy_.downloadsMj += profile_.of(downloadTechnology_).tailMj();
  inCall_ = call;
  downloading_ = download;
  if (download) downloadTechnology_ = rate;

  if (call) {
    energy_.callsMj += t.callMw * seconds;
  } else if (download) {
    energy_.downloadsMj += t.downloadMw * seconds;
  } else if (radioOn) {
    energy_.pagingMj += t.pagingAverageMw() * seconds;
    if (s.data && !s.onWiFi()) {
      const double bursts = profile_.burstsPerHour * seconds / 3600;
      energy_.bursts += bursts;
      energy_.burstsMj += bursts * t.burstMj();
    }
  }
}

Energy Energy::operator-(const Energy& o) const {
  return Energy{pagingMj - o.pagingMj,       burstsMj - o.burstsMj,     callsMj - o.callsMj,
                downloadsMj - o.downloadsMj, switchesMj - o.switchesMj, bursts - o.bursts,
                switches - o.switches,       seconds - o.seconds};
}

void DailyEnergy::add(const Span& span) {
  if (!calendar_) {
    calendar_ = std::make_unique<cal::Calendar>(cal::Calendar::system());
    atMidnights_.push_back(meter_.energy());
    nextMidnight_ = span.from;  // found below
    const cal::DateComponents d = calendar_->components(span.from);
    nextMidnight_ =
        calendar_->dateFromLocal(d.year, d.month, d.day + 1, 0, 0, 0).value_or(span.from + 86400);
  }
  Span rest = span;
  while (rest.to > nextMidnight_) {
    if (rest.from < nextMidnight_) {
      meter_.add(Span{rest.from, nextMidnight_, rest.state});
      rest.from = nextMidnight_;
    }
    atMidnights_.push_back(meter_.energy());
    const cal::DateComponents d = calendar_->components(nextMidnight_ + 1);
    nextMidnight_ = calendar_->dateFromLocal(d.year, d.month, d.day + 1, 0, 0, 0)
                        .value_or(nextMidnight_ + 86400);
  }
  meter_.add(rest);
}

std::vector<Energy> DailyEnergy::days() const {
  std::vector<Energy> out;
  for (size_t i = 0; i < atMidnights_.size(); ++i) {
    const Energy& next = i + 1 < atMidnights_.size() ? atMidnights_[i + 1] : meter_.energy();
    out.push_back(next - atMidnights_[i]);
  }
  return out;
}

bool LimitMeter::idle(const PhoneState& s) {
  return (s.locked || s.onWiFi() || s.airplane) && s.call == CallState::None && !s.tethering &&
         s.downloads == 0;
}

void LimitMeter::add(const Span& span) {
  if (span.to <= span.from) return;
  if (idle(span.state)) {
    stretch_.push_back(span);
    return;
  }
  flush();
  meter_.add(span);
  radioWasOn_ = radioWasOn_ || !span.state.airplane;
}

Energy LimitMeter::energy() const {
  Energy e = meter_.energy();
  e.switches += firstChanges_;
  e.switchesMj += firstChanges_ * profile_.switchDownMj;
  return e;
}

void LimitMeter::finish() {
  flush();
}

void LimitMeter::flush() {
  if (stretch_.empty()) return;
  // Paging and bursts are a rate over time, so each span's cost stands on its own.
  double kept = 0, lowered = 0;
  std::vector<Span> low = stretch_;
  for (Span& s : low) {
    EnergyMeter asIs(profile_), down(profile_);
    asIs.add(s);
    s.state.max = ct::Rate::R2G;
    s.state.data = false;
    down.add(s);
    kept += asIs.energy().totalMj();
    lowered += down.energy().totalMj();
  }
  const bool changes = stretch_.front().state.technology() != low.front().state.technology();
  const double switches = changes ? profile_.switchDownMj + profile_.switchUpMj : 0;
  const bool lower = kept - lowered > switches;
  // Lowering from the run's first moment is a change too, though no span came before it.
  if (lower && changes && !radioWasOn_ && !stretch_.front().state.airplane) ++firstChanges_;
  for (const Span& s : lower ? low : stretch_) {
    meter_.add(s);
    radioWasOn_ = radioWasOn_ || !s.state.airplane;
  }
  stretch_.clear();
}

std::string countText(double n, const char* one, const char* many) {
  if (n == std::round(n)) {
    return std::to_string(std::lround(n)) + " " + (std::lround(n) == 1 ? one : many);
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", std::fabs(n) < 10 ? 2 : 1, n);
  std::string text = buf;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + " " + many;
}

std::string energyModelText(const PowerProfile& p) {
  std::string assumed = p.assumedTechnologies();
  return "cellular radio only (the phone's base power taken out), profile " + p.name +
         ": idle paging by the technology in force; " +
         fixed(p.burstsPerHour, p.burstsPerHour == static_cast<long>(p.burstsPerHour) ? 0 : 1) +
         " background bursts an hour while cellular data is on and the phone is off Wi-Fi, "
         "each a promotion and a tail; Wi-Fi traffic not charged; a call or a download on "
         "cellular is one promotion and connected power (a download also a tail); each change "
         "of technology " +
         fixed(p.switchUpMj / 1000, 1) + " J to a faster one, " + fixed(p.switchDownMj / 1000, 1) +
         " J to a slower one" + (assumed.empty() ? "" : "; " + assumed + " figures assumed");
}

}  // namespace sim
