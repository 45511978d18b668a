#include "message/CKHdrScanner.h"

#include <gtest/gtest.h>

#include <string>

namespace {
class Lines : public CKHdrScanner {
 public:
  Lines() : CKHdrScanner('=') {}
  int OnLine(const TKSpan& line, const TKSpan& key, const TKSpan& value) override {
    seen += std::string(key.ptr, static_cast<size_t>(key.len)) + "|" + std::string(value.ptr, static_cast<size_t>(value.len)) + ";";
    return refuse ? 1 : 0;
  }
  std::string seen;
  bool refuse = false;
};
}  // namespace

TEST(CKHdrScanner, ScanVerdicts) {
  struct {
    const char* text;
    int result;
    const char* seen;
  } cases[] = {
      {"v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\n", 0, "v|0;o|- 1 1 IN IP4 h;s|-;"},
      {"a =x\nb=y", 0, "a|x;b|y;"},         // key without trailing blanks; last line without LF
      {"v=0\r\n\r\nignored=1\r\n", 0, "v|0;"},  // an empty line ends the scan
      {"v=0\r\n x=1\r\n", -1, "v|0;"},      // starts with a blank
      {"=1\r\n", -1, ""},                   // starts with the separator
      {"v=0\r\nnoseparator\r\n", -2, "v|0;"},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    Lines scanner;
    EXPECT_EQ(scanner.Scan(text.empty() ? nullptr : &text[0], static_cast<int>(text.size())), c.result) << c.text;
    EXPECT_EQ(scanner.seen, c.seen) << c.text;
  }
  std::string text = "a=1\nb=2\n";
  Lines refusing;
  refusing.refuse = true;
  EXPECT_EQ(refusing.Scan(&text[0], static_cast<int>(text.size())), -1);
  EXPECT_EQ(refusing.seen, "a|1;");
}
