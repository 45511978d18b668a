// The logger a media test installs: the default settings, and every line collected for
// the test to check.
#pragma once
#include <stdlib.h>

#include <memory>
#include <string>

#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "core/tests/ks_endpoint_fixture.h"

namespace ks_test {

inline void StartTestLog(std::unique_ptr<KsEpConfig>& config, std::unique_ptr<KsLogger>& logger, LogLines& lines) {
  system("mkdir -p /tmp/ks_endpoint_tests");
  const std::string doc = Document({});
  config.reset(new KsEpConfig(nullptr, "Phone", "1.0"));
  config->Parse(doc.data(), static_cast<int>(doc.size()));
  logger.reset(new KsLogger(config.get()));
  logger->SetLineCallback(&lines, &LogLines::Collect);
  logger->Install();
}

}  // namespace ks_test
