// Which remembered referents and nearby actors agree with the pronoun of a
// target hint, and the order in which the agreeing actors are tried.
#pragma once

#include "game/grounding/candidate_orderings.h"
#include "game/grounding/grounding_request.h"

namespace quorin::game::grounding {

struct PronounAgreement {
  std::u16string word;
  std::u16string target_type;
  std::u16string number;
  std::u16string gender;
  bool wants_person = false;  // target type "actor", or a gender
};

// The agreement of the hint's pronoun features; no hint reads as an empty one.
PronounAgreement pronoun_agreement(const Json* hint);
// The agreement of a pronoun's features (word, target type, number, gender).
PronounAgreement make_pronoun_agreement(std::u16string word, std::u16string target_type, std::u16string number,
                                        std::u16string gender);
// "female", "male" or "": "gender" or "sex", then the tags.
std::u16string entity_gender(const Json* entity);
bool pronoun_referent_fits(const GroundingRequest& request, const Json* step, const PronounAgreement& agreement,
                           const Json* entity);
// The referent test with the attack rule always in force, negated.
bool is_pronoun_mismatch(const GroundingRequest& request, const PronounAgreement& agreement, const Json* entity);
EntityList::iterator remove_pronoun_mismatches(const GroundingRequest& request, const PronounAgreement& agreement,
                                               EntityList::iterator first, EntityList::iterator last);
// Enemies first, then nearer, then the higher "threat".
bool pronoun_candidate_before(const Json* a, const Json* b);
void order_pronoun_candidates(EntityList::iterator first, EntityList::iterator last);
Json discourse_target_strategy();

}  // namespace quorin::game::grounding
