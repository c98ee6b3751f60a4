#pragma once

// Text forms that scrapers and operators already know from Prometheus' Go tooling: Go's %#v of a
// string list, Go's shortest %g float form, and the label and metric name rules. Go's %q quoting
// and UTF-8 validation are units::Quote and units::IsValidUtf8.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brannock::prom {

// Go's %#v of a []string: []string{"a", "b"}, each element as units::Quote writes it.
std::string GoStringSlice(std::span<const std::string_view> values);

// Appends `v` as Go's strconv.FormatFloat(v, 'g', -1, 64): the shortest digits that read back to
// the same double; exponent form (1e+06, 1.5e-07) when the decimal exponent is below -4 or at
// least 6; +Inf, -Inf, NaN.
void AppendGoFloat(std::string& out, double v);

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);

// [a-zA-Z_][a-zA-Z0-9_]* and not beginning with "__" (reserved for Prometheus' own labels).
bool IsValidLabelName(std::string_view name);

}  // namespace brannock::prom
