/*
 * Carries one reply at a time, and one of its segments at a time, from text to speech events.
 * on_reply_event() opens a worker stream, takes chunks in index order, tidies the words and
 * submits a job. drain_events() empties the audio queue into the consumer, then settles the job
 * with the worker's result, which clears in_flight_ for the next segment. A kBusy answer leaves
 * this object's own state unchanged, so the same item can be offered again after draining.
 */
#include "tts/response_speech.h"

#include <stdexcept>
#include <utility>

#include "text/text_convert.h"

namespace quorin::pocket {
namespace {

constexpr const char* kStoppedShort = "Speech job stopped before its end";

// Clears the re-entrancy guard on every way out.
struct DrainGuard {
  bool& flag;
  explicit DrainGuard(bool& f) : flag(f) { flag = true; }
  ~DrainGuard() { flag = false; }
};

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }
bool opening_mark(char c) { return c == '"' || c == '\'' || c == '(' || c == '[' || c == '{'; }
bool closing_mark(char c) {
  return c == '!' || c == '"' || c == '\'' || c == ')' || c == ',' || c == '.' || c == ':' || c == ';' ||
         c == '?' || c == ']' || c == '}';
}

bool needs_tidying(const std::string& text) {
  if (text.find('_') != std::string::npos) return true;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '.' && ascii_letter(text[i - 1]) && ascii_letter(text[i + 1])) return true;
  }
  return false;
}

// Dotted single letters: a run of four (any case) or three lowercase ones.
bool spelled_letters(const std::string& core) {
  std::size_t start = 0;
  int run = 0;
  int lower_run = 0;
  bool joined = false;
  for (;;) {
    const std::size_t dot = core.find('.', start);
    const std::size_t end = dot == std::string::npos ? core.size() : dot;
    if (end == start) return false;  // an empty part forbids joining
    if (end - start == 1 && ascii_letter(core[start])) {
      ++run;
      lower_run = core[start] >= 'a' && core[start] <= 'z' ? lower_run + 1 : 0;
    } else {
      run = 0;
      lower_run = 0;
    }
    // "s.t.o.p" and "a.b.c" join; "U.S.A" does not, being a run of three without lowercase. A
    // longer part resets both runs, but a join already found stands.
    if (run >= 4 || lower_run >= 3) joined = true;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return joined;
}

// Marks around the word stay and only its core is changed: "(_s.t.o.p_)." splits into "(",
// "_s.t.o.p_" and ").", and gives "(stop).".
void tidy_word(std::string_view word, std::string& out) {
  std::size_t prefix = 0;
  while (prefix < word.size() && opening_mark(word[prefix])) ++prefix;
  if (prefix == word.size()) {
    out.append(word);
    return;
  }
  std::size_t suffix_start = word.size();
  while (suffix_start > prefix && closing_mark(word[suffix_start - 1])) --suffix_start;
  out.append(word.substr(0, prefix));
  if (suffix_start == prefix) {
    out.append(word.substr(prefix));
    return;
  }
  std::string core;
  core.reserve(suffix_start - prefix);
  for (std::size_t i = prefix; i < suffix_start; ++i) {
    if (word[i] != '_') core.push_back(word[i]);
  }
  if (core.find('.') != std::string::npos && spelled_letters(core)) {
    std::string joined;
    joined.reserve(core.size());
    for (const char c : core) {
      if (c != '.') joined.push_back(c);
    }
    core = std::move(joined);
  }
  out += core;
  out.append(word.substr(suffix_start));
}

}  // namespace

void tidy_spoken_words(std::string& text) {
  if (!needs_tidying(text)) return;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (ascii_space(text[i])) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !ascii_space(text[end])) ++end;
    tidy_word(std::string_view(text).substr(i, end - i), out);
    i = end;
  }
  if (out != text) text = std::move(out);
}

ResponseSpeech::ResponseSpeech(Policy::Settings policy, Worker::Options worker)
    : policy_(std::move(policy)), worker_(std::move(worker)) {}

ResponseSpeech::~ResponseSpeech() {
  result_.reset();
  job_.reset();
}

int ResponseSpeech::on_reply_event(const ResponseItem& item, const Policy::Options& options) {
  // Calls from inside the consumer are refused, as drain_events() is still working on the same job
  // and queue.
  if (draining_) throw std::logic_error("Reentrant speech controller call");
  if (item.kind == kItemStarted) {
    // The old job must be drained and its kReplyEnded delivered first, or their events would carry
    // the new reply's id.
    if (in_flight_ || abort_pending_) return kBusy;
    stream_ = worker_.begin(item.request_id);
    reply_ = item.request_id;
    accepted_ = 0;
    ended_ = false;
    return kAccepted;
  }
  if (reply_ == 0 || item.request_id != reply_) return kForeign;
  if (item.kind == kItemCleared || item.kind == kItemClosing || item.kind == kItemClosed) {
    // kItemClosed asks for a kReplyEnded even when the reply has already ended; the other two
    // kinds do so only while it has not.
    if (item.kind == kItemClosed || !ended_) abort_pending_ = true;
    worker_.cancel(stream_);
    ended_ = true;
    return kAccepted;
  }
  if (item.kind != kItemChunk) return kForeign;

  if (ended_) return kForeign;
  if (in_flight_) return kBusy;
  if (item.index != accepted_) throw std::logic_error("Speech segment out of order");
  if (item.text.size() > kResponseSpeechTextLimit) throw std::length_error("Response speech text too large");

  // An empty style gives a key that is a line feed plus the normalised words; substr(1) drops the
  // line feed.
  std::string text = speech_key(utf16_to_utf8(item.text), "").substr(1);
  tidy_spoken_words(text);
  std::optional<PreparedSpeech> prepared = worker_.prepare(policy_, text, options);
  if (!prepared) {
    // A segment without a job still uses up its index, so the next one is accepted.
    ++accepted_;
    return kAccepted;
  }
  // One copy goes to the worker; the other stays in job_, where the events point to it. Members
  // change only after a successful submit, so a refused chunk keeps its index.
  PreparedSpeech copy = *prepared;
  if (!worker_.submit(stream_, item.index, std::move(copy))) return kBusy;
  job_ = std::move(prepared);
  segment_ = item.index;
  ++accepted_;
  in_flight_ = true;
  segment_done_ = false;
  result_.reset();
  return kAccepted;
}

void ResponseSpeech::deliver(const Consumer& consumer, std::int32_t kind, const std::int16_t* pcm,
                             std::size_t count, std::exception_ptr error) {
  Event event;
  event.kind = kind;
  event.reply = reply_;
  event.segment = segment_;
  event.speech = kind == Event::kReplyEnded ? nullptr : (job_ ? &*job_ : nullptr);
  event.pcm = pcm;
  event.count = count;
  event.error = std::move(error);
  consumer(event);
}

void ResponseSpeech::drain_events(const Consumer& consumer) {
  if (draining_) throw std::logic_error("Reentrant speech controller call");
  if (!consumer) throw std::invalid_argument("Missing speech event consumer");
  DrainGuard guard(draining_);
  try {
    if (abort_pending_) {
      // Cleared before the call, yet the handler below sets it again if the consumer throws, so
      // the event is repeated.
      abort_pending_ = false;
      deliver(consumer, Event::kReplyEnded, nullptr, 0, nullptr);
    }
    if (!in_flight_) return;

    AudioQueue& queue = worker_.queue();
    const std::uint64_t slots = queue.capacity();
    // The worker queues a job's last chunk before it leaves the result, so a
    // result held before the queue ran empty has nothing more coming.
    const bool had_result = result_.has_value();
    bool emptied = false;
    // Takes at most one queueful per call, so a worker that refills the queue meanwhile cannot
    // keep the caller here.
    for (std::uint64_t n = 0; n < slots; ++n) {
      const std::optional<AudioChunk::Header> chunk = queue.pop(pcm_, kChunkSamples);
      if (!chunk) {
        emptied = true;
        break;
      }
      if (chunk->stream != stream_) throw std::logic_error("Stale speech audio");
      // Audio of an ended reply is still taken out, to empty the queue.
      if (ended_) continue;
      switch (chunk->kind) {
        case AudioChunk::kStart:
          deliver(consumer, Event::kSegmentStart, nullptr, 0, nullptr);
          break;
        case AudioChunk::kAudio:
          // pcm_ is overwritten by later pops, so the consumer must copy what it wants to keep.
          deliver(consumer, Event::kAudio, pcm_, static_cast<std::size_t>(chunk->count), nullptr);
          break;
        case AudioChunk::kDone:
          segment_done_ = true;
          deliver(consumer, Event::kSegmentDone, nullptr, 0, nullptr);
          break;
        case AudioChunk::kFailed:
          // The error itself comes with the result, and kSegmentFailed is sent from there.
          segment_done_ = true;
          break;
        default:
          break;
      }
    }

    if (!result_) result_ = worker_.take_result();
    if (!result_) return;
    // The result of a cancelled job settles it without an event, and a new reply can then start.
    if (ended_) {
      in_flight_ = false;
      job_.reset();
      result_.reset();
      return;
    }
    // result_ is kept on the early return, so the next call starts with had_result true and can
    // tell that nothing follows.
    if (!segment_done_) {
      // A job that stopped short without being cancelled queues no end marker:
      // end the reply instead of waiting for one.
      if (!(had_result && emptied && result_->failed)) return;
      if (!result_->error) result_->error = std::make_exception_ptr(std::runtime_error(kStoppedShort));
    }
    if (result_->error) {
      ended_ = true;
      worker_.cancel(stream_);
      deliver(consumer, Event::kSegmentFailed, nullptr, 0, result_->error);
    }
    in_flight_ = false;
    job_.reset();
    result_.reset();
  } catch (...) {
    // If a job was in flight, in_flight_ stays set, so later calls go on emptying the queue until
    // its result arrives.
    worker_.cancel(stream_);
    ended_ = true;
    abort_pending_ = true;
    throw;
  }
}

}  // namespace quorin::pocket
