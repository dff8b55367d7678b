// Tests and rewrites of the human's words that the conversation runs when it
// prepares a reply. The two that the text layer's classifiers share live there.
#pragma once

#include "text/praise.h"
#include "text/rule_replace.h"
