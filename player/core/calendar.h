// The month view of the search panel: six weeks of seven day cells, Sunday first.
#pragma once

#include <array>
#include <cstddef>

inline constexpr std::size_t kCalendarCells = 42;
// What GetFirstWeekday gives for a date that is not valid (years outside 100..9999 among them).
inline constexpr int kInvalidDate = -2;

int DaysInMonth(int year, int month);
// Weekday of the first day of the month (0 = Sunday .. 6 = Saturday), or kInvalidDate when
// year, month and day do not form a valid date.
int GetFirstWeekday(int year, int month, int day);

struct CalendarCell {
    int number = 0;        // the text of the cell
    bool enabled = false;  // a day of the shown month
};

// The 42 cells of a month: the last days of the month before (disabled), the month's days
// (enabled), and the first days of the next month (disabled).
std::array<CalendarCell, kCalendarCells> CalendarCells(int year, int month);
