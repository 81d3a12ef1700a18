// Every test program runs with a log that keeps its lines for the test to
// read and fails the running test on an unexpected error (a fault of a type
// no handler expects is a defect, even where the handler absorbs it).
#pragma once

#include <string>
#include <vector>

namespace tovik::test {

// The lines logged since the current test began.
std::vector<std::string> LoggedLines();

// Whether a line logged since the current test began contains `text`.
bool LogHas(const std::string& text);

// While one lives, an unexpected error is only recorded: for the tests of
// the code that catches and reports such errors.
class AllowUnexpectedErrors {
 public:
  AllowUnexpectedErrors();
  ~AllowUnexpectedErrors();
  AllowUnexpectedErrors(const AllowUnexpectedErrors&) = delete;
  AllowUnexpectedErrors& operator=(const AllowUnexpectedErrors&) = delete;
};

}  // namespace tovik::test
