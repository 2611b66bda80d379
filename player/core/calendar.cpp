/*
 * Computes the facts the month view needs: days per month with Gregorian leap years, the weekday
 * of a month's first day through std::chrono, and 42 cells that lay a month into six Sunday-first
 * weeks with the neighbouring months' days around it.
 */
#include "player/core/calendar.h"

#include <chrono>

namespace {

// The range of dates the calendar's date type accepts.
constexpr int kMinYear = 100;
constexpr int kMaxYear = 9999;

}  // namespace

int DaysInMonth(int year, int month) {
    switch (month) {
        case 2:
            // Leap year example: 2024 is leap, 1900 is not because it divides by 100, and 2000 is
            // because it divides by 400.
            return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 29 : 28;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        default:
            return 31;
    }
}

int GetFirstWeekday(int year, int month, int day) {
    // The given day is validated too, although the result is always the weekday of day 1.
    if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month)) {
        return kInvalidDate;
    }
    using namespace std::chrono;
    const year_month_day first{std::chrono::year(year), std::chrono::month(unsigned(month)),
                               std::chrono::day(1)};
    // c_encoding gives 0 for Sunday through 6 for Saturday, matching the Sunday-first grid.
    return static_cast<int>(weekday(sys_days(first)).c_encoding());
}

std::array<CalendarCell, kCalendarCells> CalendarCells(int year, int month) {
    const int first = GetFirstWeekday(year, month, 1);
    // For January the month before is December, which always has 31 days, so no year change is
    // needed.
    const int previous = month == 1 ? 31 : DaysInMonth(year, month - 1);
    const int days = DaysInMonth(year, month);
    std::array<CalendarCell, kCalendarCells> cells{};
    int day = 0;
    int next = 0;
    for (int i = 0; i < static_cast<int>(kCalendarCells); ++i) {
        if (i < first) {
            // Example: a month starting on Wednesday (first = 3) after a 30-day month fills cells
            // 0 to 2 with 28, 29 and 30.
            cells[i] = {previous - first + 1 + i, false};
        } else if (day < days) {
            cells[i] = {++day, true};
        } else {
            // The cells left after the month's last day count the next month from 1.
            cells[i] = {++next, false};
        }
    }
    return cells;
}
