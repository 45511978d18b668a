// Dialog ids drawn by API threads while the main loop registers dialogs under ids it
// drew itself: no id is handed out twice. Meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "signalling/SIPstackSM.h"
#include "sip/stack/util/CKXPtrCOM.h"

namespace {

// Eight threads draw ids while this thread draws its own and registers a dialog under each one.
// After the threads are joined, the drawn and registered ids are merged and searched for
// duplicates, and the manager's table is checked for lost entries.
TEST(SmDialogIds, ConcurrentDrawsAndRegistrationsNeverShareAnId) {
  SIPstackSM stack(0, 0, 0, 4);
  CKSIPDialogManager* manager = stack.DialogManager();
  const int kThreads = 8;
  const int kDraws = 4000;
  const int kDialogs = 1000;
  std::vector<std::vector<int>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] {
      // Each thread appends only to its own vector, which is read after the join, so no lock is
      // needed.
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(sm_next_dialog_id());
    });
  std::vector<CKXPtrCOM<CKSIPDialog>> held;
  std::vector<int> registered;
  for (int i = 0; i < kDialogs; ++i) {
    auto* d = new CKSIPDialog(stack.MessageFactory(), stack.GetTransactionManager(), manager);
    held.push_back(CKXPtrCOM<CKSIPDialog>(d));
    int id = sm_next_dialog_id();
    ASSERT_EQ(sm_register_dialog_with_id(manager, d, id), 0);
    EXPECT_EQ(static_cast<int>(d->GetDialogId()), id);
    registered.push_back(id);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(manager->DialogsById().Size(), static_cast<uint32_t>(kDialogs)) << "no registration displaced another";
  std::vector<int> all = registered;
  for (const auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
  // Sorting puts equal ids side by side, so adjacent_find catches any repeat among the 8 * 4000 +
  // 1000 = 33000 ids.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was handed out twice";
  EXPECT_EQ(sm_register_dialog_with_id(manager, nullptr, 5), -1);
  // Dialogs are unregistered while held and the stack still exist.
  for (auto& d : held) manager->UnregisterDialog(d.Get());
}

}  // namespace
