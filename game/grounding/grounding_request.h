// The scope of one gate call: the turn context and a store for the records that
// grounding makes (merged live records, made-up targets, pointed locations).
// Every entity reference that grounding hands around points into the turn
// snapshot, the context or this store, and must not outlive the request.
#pragma once

#include "game/world/snapshot/turn_context.h"

#include <deque>

namespace quorin::game::grounding {

struct GroundingRequest {
  explicit GroundingRequest(TurnContext& turn) : context(turn) {}
  GroundingRequest(const GroundingRequest&) = delete;
  GroundingRequest& operator=(const GroundingRequest&) = delete;

  const Json& snapshot() const { return context.snapshot(); }
  // Stores the record; the reference stays valid until the request ends.
  const Json* keep(Json record) {
    records.push_back(std::move(record));
    return &records.back();
  }

  TurnContext& context;
  std::deque<Json> records;  // elements never move
};

}  // namespace quorin::game::grounding
