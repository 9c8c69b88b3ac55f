// The extended attribute's forms and the conversion of dates.
#include "dos/rules/attrib.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "support/file_times.h"

namespace zeltra {
namespace {

using namespace std::string_literals;

TEST(DosAttrib, ReadsHexTextAndSambaBinary) {
  struct Case {
    std::string Value;
    std::optional<uint32_t> Attr;
  };
  const std::vector<Case> cases = {
      {"0x22", 0x22},
      {"0x22\0"s, 0x22},
      {"0X2", 0x2},
      {"0x21", 0x21},
      {"0xA0", 0xA0},
      // a client's setmode +hr: version 5, attributes in the record's second word
      {"\0\0\x05\0\x05\0\0\0\x11\0\0\0\x23\0\0\0\1\2\3\4\5\6\7\x08"s, 0x23},
      // a text before the version moves it to the next even offset
      {"0x23\0\0\x03\0\x03\0\0\0\x01\0\0\0\x06\0\0\0"s, 0x06},
      // version 1 keeps the attributes in the first word
      {"\0\0\x01\0\x01\0\0\0\x24\0\0\0"s, 0x24},
      {"", std::nullopt},
      {"22", std::nullopt},
      {"0x", std::nullopt},
      {"0xZZ", std::nullopt},
      {"0x22 ", std::nullopt},
      {"\0\0\x05\0\x04\0\0\0\x11\0\0\0\x23\0\0\0"s, std::nullopt},  // copy differs
      {"\0\0\x06\0\x06\0\0\0\x11\0\0\0\x23\0\0\0"s, std::nullopt},  // unknown version
      {"\0\0\x05\0\x05\0\0\0\x11\0"s, std::nullopt},                // cut short
      {"junk\0"s + "\x01"s, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDosAttrib(c.Value), c.Attr) << ::testing::PrintToString(c.Value);
  }
  EXPECT_EQ(FormatDosAttrib(0x21), "0x21");
  EXPECT_EQ(FormatDosAttrib(0x02), "0x2");
  EXPECT_EQ(ParseDosAttrib(FormatDosAttrib(0x27)), 0x27u);
}

TEST(DosAttrib, AttributeByteFromHostFacts) {
  // isDirectory, ownerWritable, leading dot, stored value -> byte
  EXPECT_EQ(HostEntryAttributes(false, true, false, std::nullopt), 0x20);
  EXPECT_EQ(HostEntryAttributes(true, true, false, std::nullopt), 0x10);
  EXPECT_EQ(HostEntryAttributes(false, true, true, std::nullopt), 0x22);
  EXPECT_EQ(HostEntryAttributes(true, true, true, std::nullopt), 0x12);
  EXPECT_EQ(HostEntryAttributes(false, false, false, std::nullopt), 0x21);
  // Read-only from the permission bits or from the stored value (as an SMB
  // client's setmode +r leaves it), whichever says so.
  EXPECT_EQ(HostEntryAttributes(false, true, false, 0x21u), 0x21);
  EXPECT_EQ(HostEntryAttributes(false, true, false, 0x27u), 0x27);
  EXPECT_EQ(HostEntryAttributes(true, true, false, 0x11u), 0x11);
  EXPECT_EQ(HostEntryAttributes(false, false, false, 0x00u), 0x01);
  EXPECT_EQ(HostEntryAttributes(false, false, false, 0x21u), 0x21);
  EXPECT_EQ(HostEntryAttributes(false, true, true, 0x04u), 0x04);
  EXPECT_EQ(HostEntryAttributes(true, true, false, 0x816u), 0x16);
}

class DosDates : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    ForgetLocalTimes();
  }
  static time_t Utc(int y, int mo, int d, int h, int mi, int s) {
    return testing::UtcTime(y, mo, d, h, mi, s);
  }
  static PackedDateTime Packed(int y, int mo, int d, int h, int mi, int s) {
    DateTimeRecord r;
    r.Year = static_cast<uint16_t>(y);
    r.Month = static_cast<uint16_t>(mo);
    r.Day = static_cast<uint16_t>(d);
    r.Hour = static_cast<uint16_t>(h);
    r.Minute = static_cast<uint16_t>(mi);
    r.Second = static_cast<uint16_t>(s);
    return PackDateTime(r);
  }
};

TEST_F(DosDates, RoundsSecondsDownAndClamps) {
  struct Case {
    time_t Host;
    PackedDateTime Dos;
  };
  const std::vector<Case> cases = {
      {Utc(2024, 5, 17, 13, 45, 31), Packed(2024, 5, 17, 13, 45, 30)},
      {Utc(2024, 5, 17, 13, 45, 30), Packed(2024, 5, 17, 13, 45, 30)},
      {Utc(1980, 1, 1, 0, 0, 1), Packed(1980, 1, 1, 0, 0, 0)},
      {Utc(1979, 12, 31, 23, 59, 59), Packed(1980, 1, 1, 0, 0, 0)},
      {0, Packed(1980, 1, 1, 0, 0, 0)},
      {-100000, Packed(1980, 1, 1, 0, 0, 0)},
      {Utc(2107, 12, 31, 23, 59, 59), Packed(2107, 12, 31, 23, 59, 58)},
      {Utc(2108, 1, 1, 0, 0, 0), Packed(2107, 12, 31, 23, 59, 58)},
      {Utc(3000, 6, 1, 0, 0, 0), Packed(2107, 12, 31, 23, 59, 58)},
  };
  for (const Case& c : cases) EXPECT_EQ(HostTimeToPacked(c.Host), c.Dos) << c.Host;
}

TEST_F(DosDates, PackedDatesAreLocalTime) {
  EXPECT_EQ(PackedToHostTime(Packed(2024, 5, 17, 13, 45, 30)), Utc(2024, 5, 17, 13, 45, 30));
  setenv("TZ", "CET-1", 1);
  tzset();
  ForgetLocalTimes();
  EXPECT_EQ(PackedToHostTime(Packed(2024, 5, 17, 13, 45, 30)), Utc(2024, 5, 17, 12, 45, 30));
  EXPECT_EQ(HostTimeToPacked(Utc(2024, 5, 17, 12, 45, 30)), Packed(2024, 5, 17, 13, 45, 30));
}

// The local time of every host time is the zone's, across its changes of
// offset: at the second of a change and either side of it, in zones whose
// changes fall on the half or quarter hour or skip a day, in one that counts
// leap seconds, and under a rule given in TZ itself; converted in one order
// and then in the other, and again after TZ changed back and forth (and the offsets learnt were
// forgotten).
TEST_F(DosDates, LocalTimesFollowTheZoneAcrossItsChanges) {
  const std::vector<std::string> zones = {
      "UTC0",
      "Europe/Berlin",
      "America/New_York",
      "Australia/Lord_Howe",
      "Asia/Kathmandu",
      "America/St_Johns",
      "Europe/Dublin",
      "Pacific/Apia",
      "right/UTC",
      "CET-1CEST,M3.5.0,M10.5.0/3",
  };
  auto localPacked = [](time_t t) {
    struct tm tm {};
    EXPECT_NE(localtime_r(&t, &tm), nullptr);
    return Packed(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec > 59 ? 59 : tm.tm_sec);
  };
  auto offset = [](time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
  };
  size_t checked = 0;
  for (const std::string& zone : zones) {
    if (zone.find('/') != std::string::npos &&
        access(("/usr/share/zoneinfo/" + zone).c_str(), R_OK) != 0) {
      std::cout << "zone " << zone << " is not installed: not checked\n";
      continue;
    }
    SCOPED_TRACE(zone);
    setenv("TZ", zone.c_str(), 1);
    tzset();
    ForgetLocalTimes();
    std::vector<time_t> times;
    const time_t from = Utc(1985, 1, 1, 0, 0, 0);
    const time_t to = Utc(2045, 1, 1, 0, 0, 0);
    for (time_t day = from; day < to; day += 86400) {
      if (offset(day) == offset(day + 86400)) continue;
      time_t lo = day;
      time_t hi = day + 86400;
      while (hi - lo > 1) {
        const time_t mid = lo + (hi - lo) / 2;
        (offset(mid) == offset(lo) ? lo : hi) = mid;
      }
      for (time_t d : {-3601, -3600, -1800, -1, 0, 1, 899, 1800, 3599, 3600, 7199}) {
        times.push_back(hi + d);
      }
    }
    uint64_t seed = 12345;
    for (int i = 0; i < 2000; ++i) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      times.push_back(from + static_cast<time_t>((seed >> 33) % static_cast<uint64_t>(to - from)));
    }
    if (zone == "right/UTC") times.push_back(Utc(2016, 12, 31, 23, 59, 59) + 27);  // a leap second
    for (int round = 0; round < 2; ++round) {
      for (time_t t : times) {
        ASSERT_EQ(HostTimeToPacked(t), localPacked(t)) << t;
        ++checked;
      }
      std::reverse(times.begin(), times.end());
      setenv("TZ", "UTC0", 1);
      tzset();
      ForgetLocalTimes();
      EXPECT_EQ(HostTimeToPacked(Utc(2024, 5, 17, 13, 45, 30)), Packed(2024, 5, 17, 13, 45, 30));
      setenv("TZ", zone.c_str(), 1);
      tzset();
      ForgetLocalTimes();
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(DosAttrib, SizesCapAtFourGibibytes) {
  EXPECT_EQ(CapSize(5'000'000'000), 4294967295u);
  EXPECT_EQ(CapSize(4294967295), 4294967295u);
  EXPECT_EQ(CapSize(12), 12u);
}

}  // namespace
}  // namespace zeltra
