// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "platform.h"

namespace qvl {
namespace {

// Sets TZ for one test and puts the previous value back.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::string saved_;
    bool had_ = false;
};

constexpr std::time_t kNewYearsEve2026At2330Utc = 1798759800;
constexpr std::time_t kNewYearsDay2027At0500Utc = 1798779600;

struct YearCase {
    const char* zone;  // POSIX zone rules, which need no time-zone database
    std::time_t when;
    int year;
};

TEST(LocalYear, FollowsTheLocalZoneAcrossNewYear) {
    for (const YearCase& c : {YearCase{"UTC0", kNewYearsEve2026At2330Utc, 2026},
                              YearCase{"LINT-14", kNewYearsEve2026At2330Utc, 2027},
                              YearCase{"CET-1", kNewYearsEve2026At2330Utc, 2027},
                              YearCase{"UTC0", kNewYearsDay2027At0500Utc, 2027},
                              YearCase{"HST+10", kNewYearsDay2027At0500Utc, 2026},
                              YearCase{"EST+5", kNewYearsDay2027At0500Utc, 2027}}) {
        const ScopedTimeZone zone(c.zone);
        EXPECT_EQ(platform::local_year(c.when), c.year) << c.zone << " at " << c.when;
    }
}

TEST(LocalYear, UnconvertibleTimeGivesTheDocumentedFallback) {
    const ScopedTimeZone zone("UTC0");
    // The year the README promises, not the constant the code uses.
    EXPECT_EQ(platform::local_year(std::numeric_limits<std::time_t>::max()), 1970);
}

}  // namespace
}  // namespace qvl
