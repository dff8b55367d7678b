#!/usr/bin/env python3
"""Writes the starter's Gemma tokenizer and its token spec from the published
tokenizer.json of a 262,144-token Gemma vocabulary.

tokenizer.json: a copy whose marker tokens ("<...>": control, unused and image
tokens) are all marked special (the shipped file leaves 6,406 added tokens
unmarked, which a strict loader refuses), without the added token whose id lies
past the vocabulary, and with the other added tokens (runs of line breaks,
blanks and tabs, "[multimodal]") left as plain vocabulary pieces: the merges
give a run the same id as the added token did.

spec.json: "rows", the ids a reply may use (every vocabulary piece that is not
an added token, so no control token can be written); "bans", none; "tones",
the six tone digits the base prompt opens a reply with; "eos", <eos> and
<end_of_turn>.

  gemma_tokenizer.py SHIPPED_TOKENIZER.json OUT_TOKENIZER.json OUT_SPEC.json
"""

import json
import sys

VOCABULARY = 262144
TONES = ["\u2460", "\u2461", "\u2462", "\u2463", "\u2464", "\u2465"]
END_TOKENS = ["<eos>", "<end_of_turn>"]


def fixed(tokenizer):
    added = []
    for token in tokenizer["added_tokens"]:
        if token["id"] < VOCABULARY and token["content"].startswith("<"):
            added.append(dict(token, special=True))
    out = dict(tokenizer)
    out["added_tokens"] = added
    return out


def spec(tokenizer):
    vocab = tokenizer["model"]["vocab"]
    if len(vocab) != VOCABULARY:
        raise SystemExit("the tokenizer has %d pieces, not %d" % (len(vocab), VOCABULARY))
    added = {t["id"]: t["content"] for t in tokenizer["added_tokens"]}
    rows = sorted(i for i in vocab.values() if i not in added)
    by_content = {content: i for i, content in added.items()}
    try:
        tones = [vocab[t] for t in TONES]
        eos = [by_content[t] for t in END_TOKENS]
    except KeyError as missing:
        raise SystemExit("the tokenizer has no token %s" % missing)
    return {"rows": rows, "bans": [], "tones": tones, "eos": eos}


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        shipped = json.load(f)
    out = fixed(shipped)
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, separators=(",", ":"))
    with open(sys.argv[3], "w", encoding="utf-8") as f:
        json.dump(spec(out), f, separators=(",", ":"))


if __name__ == "__main__":
    main()
