#include "message/CKHdrScanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"v=0\r\n x=1\r\n", 0, "v|0\r\n x=1;"},  // a continuation line folds into the value
      {" x=1\r\n", -1, ""},               // a first line that starts with a blank
      {"a=1\r\n\tb\r\n c\r\nd=2\r\n", 0, "a|1\r\n\tb\r\n c;d|2;"},  // two continuation lines
      {"a=1\r\n tail", -1, "a|1;"},       // a last continuation line without LF is not folded: it is a blank-led line
      // One rule for white space around a value: it goes on both sides, whatever the blank.
      {"a=  x \r\n", 0, "a|x;"},
      {"a= \r\n", 0, "a|;"},
      {"a=\tx\t\r\n", 0, "a|x;"},
      {"a=x \r\n\ty \r\n", 0, "a|x \r\n\ty;"},  // folds inside the value stay
      {"a=\r\n x\r\n", 0, "a|x;"},             // a value that only starts on its fold
      {"a=x\r\n  \r\nb=1\r\n", 0, "a|x;b|1;"},  // a fold of blanks only adds nothing
      // An empty value is a value: the lines after it are kept.
      {"v=0\r\ns=\r\ni=\r\na=\r\nm=audio 4000 RTP/AVP 0\r\n", 0, "v|0;s|;i|;a|;m|audio 4000 RTP/AVP 0;"},
      {"v=0\ns=\nt=0 0\n", 0, "v|0;s|;t|0 0;"},
      {"a=", 0, "a|;"},                     // at the end of the text too
      // A CR that does not end its line never stays in a value.
      {"s=ab\rcd\r\nt=0 0\r\n", -1, ""},
      {"v=0\r\ns=x\r\r\n", -1, "v|0;"},
      {"v=0\r\n x\ry\r\n", -1, ""},           // in a continuation line
      {"a\rb=1\r\n", -1, ""},                  // in the key
      {"v=0\r\n\rs=x\r\n", -1, "v|0;"},      // at the start of a line
      {"v=0\r\na=1\r", 0, "v|0;a|1;"},        // a CR that ends the text ends its line
      {"v=0\r\n\r", 0, "v|0;"},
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

namespace {
class Spans : public CKHdrScanner {
 public:
  Spans() : CKHdrScanner('=') {}
  int OnLine(const TKSpan& line, const TKSpan& key, const TKSpan& value) override {
    lines.push_back(std::string(line.ptr, static_cast<size_t>(line.len)));
    return CKHdrScanner::OnLine(line, key, value);
  }
  std::vector<std::string> lines;
};
}  // namespace

TEST(CKHdrScanner, WholeLineSpanCoversWhatWasConsumed) {
  std::string text = "a=1\r\n more\r\nb=2\n";
  Spans scanner;
  EXPECT_EQ(scanner.Scan(&text[0], static_cast<int>(text.size())), 0) << "the base line handler answers 0";
  EXPECT_EQ(scanner.lines, (std::vector<std::string>{"a=1\r\n more\r\n", "b=2\n"}));
  TKSpan line, key, value;
  EXPECT_EQ(scanner.ScanLine(&text[0], static_cast<int>(text.size()), line, key, value), 12);
  EXPECT_EQ(std::string(key.ptr, static_cast<size_t>(key.len)), "a");
}
