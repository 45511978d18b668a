// Device notices: the udev monitor opens with its descriptor (no udev daemon runs on these
// machines, so no event is expected from it), and the injected source gives events in order.
#include "plat_devnotify.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>

namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(DevNotifyUdev, OpensANonBlockingMonitorAndCloses) {
  std::unique_ptr<plat::DevNotifySource> s(plat::devnotify_open_udev());
  EXPECT_EQ(-1, s->Descriptor());
  EXPECT_EQ(-1, s->Read(nullptr));
  if (s->Open() != 0) GTEST_SKIP() << "no netlink monitor here";
  EXPECT_GE(s->Descriptor(), 0);
  EXPECT_EQ(0, s->Open()) << "a second open keeps the monitor";
  plat::DevNotifyEvent e;
  // Nothing waits: answered at once, never blocking.
  if (!readable(s->Descriptor())) {
    EXPECT_EQ(0, s->Read(&e));
  }
  s->Close();
  EXPECT_EQ(-1, s->Descriptor());
}

TEST(DevNotifyInjected, EventsComeOutInOrderWhileTheDescriptorIsReadable) {
  plat::DevNotifyInjected s;
  EXPECT_FALSE(s.Push("add", "usb", "/x"));
  ASSERT_EQ(0, s.Open());
  EXPECT_FALSE(readable(s.Descriptor()));
  ASSERT_TRUE(s.Push("add", "usb", "/devices/pci0000:00/usb1/1-1"));
  ASSERT_TRUE(s.Push("remove", "sound", "/devices/card1"));
  ASSERT_TRUE(s.Push("change", "video4linux", ""));
  plat::DevNotifyEvent e;
  struct Want {
    const char *action, *subsystem, *path;
  };
  const Want wants[] = {{"add", "usb", "/devices/pci0000:00/usb1/1-1"},
                        {"remove", "sound", "/devices/card1"},
                        {"change", "video4linux", ""}};
  for (const Want& w : wants) {
    ASSERT_TRUE(readable(s.Descriptor()));
    ASSERT_EQ(1, s.Read(&e));
    EXPECT_EQ(w.action, e.action);
    EXPECT_EQ(w.subsystem, e.subsystem);
    EXPECT_EQ(w.path, e.devpath);
  }
  EXPECT_FALSE(readable(s.Descriptor()));
  EXPECT_EQ(0, s.Read(&e));
  s.Close();
  EXPECT_EQ(-1, s.Read(&e));
}

}  // namespace
