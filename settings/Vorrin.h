// The schedule list: one section per schedule record with its on time, off time and days,
// and a last section that adds a schedule. Every change is stored at once and announced.
#pragma once

#include "platform/preferences/pscontrollers.h"

class Vorrin : public PSViewController {
 public:
  static Class runtimeClass();
  explicit Vorrin(Class cls) : PSViewController(cls) {}
  ~Vorrin() override;

  Ref<UITableView> _tableView;
  Ref<NSMutableDictionary> diction;  // the domain as last loaded
  Ref<NSMutableArray> programs;      // copies of its schedule records
};

namespace kelvane {
// The text of a schedule's "Days" row for its `days` entry: nullopt when the record has none,
// else the tokens joined with single blanks, with the three named day sets replaced by their
// names.
std::optional<std::string> daySummary(id days);
// The table frame for the current device and screen.
CGRect scheduleTableFrame();
}  // namespace kelvane
