// The day selector of one schedule: the seven weekdays as a multiple-selection list with
// checkmarks, and three command rows (all days, working days, no day). Every tap stores the
// schedule's days at once and announces the change.
#pragma once

#include <cstdint>

#include "platform/preferences/pscontrollers.h"

class DaySelect : public PSViewController {
 public:
  static Class runtimeClass();
  explicit DaySelect(Class cls) : PSViewController(cls) {}
  ~DaySelect() override;

  Ref<UITableView> _tableView;
  Ref<NSMutableDictionary> diction;  // the domain as last read
  Ref<NSMutableArray> programs;      // copies of its schedule records
  int32_t tags = 0;                  // the index in `programs` of the schedule edited here
  Ref<NSMutableDictionary> strings;  // caption of each day row -> its day token
};
