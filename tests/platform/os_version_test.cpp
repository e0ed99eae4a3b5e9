/*
 * Checks how text becomes a three-part version, how two versions compare, and what the Linux
 * source reports. That source is handed a lookup over a map in place of the process's environment.
 */
#include "platform/os_version/os_version.h"

#include <gtest/gtest.h>

#include <map>

namespace tavrinel::platform {
namespace {

TEST(OsVersion, ParseTable) {
  // Missing parts count as zero, so "13.1" gives 13.1.0. A part of 9999 is accepted and 12345
  // refused; the twenty-digit row would not even fit a 64-bit integer.
  const struct {
    const char* text;
    std::optional<OsVersion> version;
  } rows[] = {
      {"12", OsVersion{12, 0, 0}},
      {"13.1", OsVersion{13, 1, 0}},
      {"26.0.1", OsVersion{26, 0, 1}},
      {"9999.9999.9999", OsVersion{9999, 9999, 9999}},
      {"", std::nullopt},
      {"12.", std::nullopt},
      {".12", std::nullopt},
      {"12..1", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"12a", std::nullopt},
      {"-12", std::nullopt},
      {" 12", std::nullopt},
      {"12345", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_os_version(row.text), row.version) << row.text;
  }
}

TEST(OsVersion, OrderComparesPartByPart) {
  // The larger later parts, 9.9 against 0.0, must not outweigh the smaller first part.
  EXPECT_LT((OsVersion{12, 9, 9}), (OsVersion{13, 0, 0}));
  EXPECT_GE((OsVersion{13, 0, 0}), (OsVersion{13, 0, 0}));
  EXPECT_LT((OsVersion{13, 0, 9}), (OsVersion{13, 1, 0}));
}

TEST(OsVersion, LinuxReportsAPopoverSystemUnlessTheSettingSaysOtherwise) {
  auto env_with = [](std::map<std::string, std::string> values) {
    // Captures the map by value, because the lookup outlives the parameter it is made from.
    return [values](const char* name) -> std::optional<std::string> {
      auto found = values.find(name);
      if (found == values.end()) {
        return std::nullopt;
      }
      return found->second;
    };
  };
  // Without the variable the answer is 14.0.0.
  EXPECT_EQ(make_linux_os_version_source(env_with({}))->version(), (OsVersion{14, 0, 0}));
  EXPECT_EQ(make_linux_os_version_source(env_with({{kOsVersionVariable, "12"}}))->version(),
            (OsVersion{12, 0, 0}));
  EXPECT_EQ(make_linux_os_version_source(env_with({{kOsVersionVariable, "26"}}))->version(),
            (OsVersion{26, 0, 0}));
  // A value that is not a version is ignored.
  EXPECT_EQ(make_linux_os_version_source(env_with({{kOsVersionVariable, "twelve"}}))->version(),
            (OsVersion{14, 0, 0}));
}

}  // namespace
}  // namespace tavrinel::platform
