// Dispositions: lasting attitudes of the companion toward a subject (a
// preference, a familiarity, ...), normalised from any stored or learned
// record and kept under a key made of kind, subject kind and subject id.
// The list itself and its merge live on LifeState (merge_disposition).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace quorin::life {

using OrderedJson = nlohmann::ordered_json;

// The normalised record: exactly the disposition members, in their order.
OrderedJson normalize_disposition(const OrderedJson& raw, double now);
// kind ":" subject kind ":" lower-cased subject id.
std::string disposition_key(const OrderedJson& record);
// "tag", "place", "activity" or "entity".
std::string subject_kind(const OrderedJson& subject);
// Non-empty texts of an array, each once ignoring case, first form kept; at most cap.
OrderedJson distinct_texts(const OrderedJson* value, std::optional<std::size_t> cap);
// Non-empty texts of an array, each once exactly; the last 32.
OrderedJson distinct_event_ids(const OrderedJson* value);

}  // namespace quorin::life
