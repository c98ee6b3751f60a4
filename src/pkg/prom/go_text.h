#pragma once

// Text forms that scrapers and operators already know from Prometheus' Go tooling: Go's %q
// quoting, Go's %#v of a string list, Go's shortest %g float form, and the label and metric name
// rules.

#include <string>
#include <string_view>
#include <vector>

namespace brannock::prom {

// Appends `s` as Go's strconv.Quote writes it: double quotes; \a \b \f \n \r \t \v \\ \"; other
// control and non-printable characters as \xHH, \uHHHH or \UHHHHHHHH; every byte of invalid UTF-8
// as \xHH. Printable characters, non-ASCII included, stay as they are. Unassigned code points count
// as printable (Go's tables would escape them).
void AppendGoQuote(std::string& out, std::string_view s);
std::string GoQuote(std::string_view s);

// Go's %#v of a []string: []string{"a", "b"}, each element as GoQuote writes it.
std::string GoStringSlice(const std::vector<std::string>& values);

// Appends `v` as Go's strconv.FormatFloat(v, 'g', -1, 64): the shortest digits that read back to
// the same double; exponent form (1e+06, 1.5e-07) when the decimal exponent is below -4 or at
// least 6; +Inf, -Inf, NaN.
void AppendGoFloat(std::string& out, double v);

bool IsValidUtf8(std::string_view s);

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);

// [a-zA-Z_][a-zA-Z0-9_]* and not beginning with "__" (reserved for Prometheus' own labels).
bool IsValidLabelName(std::string_view name);

}  // namespace brannock::prom
