#pragma once

// Text forms that scrapers and operators already know from Prometheus' Go tooling: a string list
// as Go's %#v writes it, the shortest float form, and the label and metric name rules. Quoting and
// UTF-8 validation are units::Quote and units::IsValidUtf8.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brannock::prom {

// `[]string{"a", "b"}`, each element as units::Quote writes it (Go's %#v of a []string).
std::string GoStringSlice(std::span<const std::string_view> values);

// Appends `v` in the shortest digits that read back to the same double; in exponent form (1e+06,
// 1.5e-07) when the decimal exponent is below -4 or at least 6; +Inf, -Inf, NaN. (Go's
// strconv.FormatFloat(v, 'g', -1, 64).)
void AppendGoFloat(std::string& out, double v);

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);

// [a-zA-Z_][a-zA-Z0-9_]* and not beginning with "__" (reserved for Prometheus' own labels).
bool IsValidLabelName(std::string_view name);

}  // namespace brannock::prom
