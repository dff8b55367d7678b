// The request handler of connections that are not yet WebSockets: one HTTP/1.1 request
// per connection, its limits and checks, the routes and the static files of the web root.
#include <charconv>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "server/transport_state.h"

namespace quorin {

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

// Tab to carriage return is the run 9 to 13, so a line feed counts as space too.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The largest 64-bit value has 20 digits, so 24 characters always suffice and the error code of
// to_chars needs no look.
std::string decimal(std::uintmax_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Whether the buffered tail could still become a terminator that starts within the limit.
bool terminator_pending(std::string_view input, std::size_t limit) {
  // With a limit of L, an input of L+2 bytes ending in "\r\n" matches at keep = 2, where start =
  // L, and may wait for more. Once the input passes L+3 bytes no start is within the limit, so the
  // waiting is bounded.
  for (std::size_t keep = 1; keep < kTerminator.size() && keep <= input.size(); ++keep) {
    const std::size_t start = input.size() - keep;
    if (start <= limit && input.substr(start) == kTerminator.substr(0, keep)) return true;
  }
  return false;
}

std::string_view trim(std::string_view value) {
  // The carriage return is stripped because header lines are split at the line feed alone and keep
  // theirs.
  auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!value.empty() && strip(value.front())) value.remove_prefix(1);
  while (!value.empty() && strip(value.back())) value.remove_suffix(1);
  return value;
}

// The size is promised before any of the file is read; Peer::flush sends the contents after this
// head has gone out.
std::string file_header(std::string_view cache, std::string_view type, std::uintmax_t size) {
  std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: ";
  head += cache;
  head += "\r\nX-Content-Type-Options: nosniff\r\nContent-Type: ";
  head += type;
  head += "\r\nContent-Length: ";
  head += decimal(size);
  head += "\r\n\r\n";
  return head;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every %XX replaced by its byte; nothing for a "%" without two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // "%4" at the end stops here, since i + 2 reaches the size. "%41" gives 4 * 16 + 1 = 65, "A".
    // The index then skips both digits, so "%2541" becomes "%41" and is not decoded a second time.
    if (i + 2 >= path.size() || hex_value(path[i + 1]) < 0 || hex_value(path[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<AbsoluteTarget> absolute_form(std::string_view target) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) (RFC 3986, 3.1)
  const std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  AbsoluteTarget form;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = target[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const bool letter = lower >= 'a' && lower <= 'z';
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
    form.scheme += lower;
  }
  const std::string_view rest = target.substr(colon + 3);
  const std::size_t end = rest.find_first_of("/?#");
  form.authority = rest.substr(0, end);
  form.origin_form = end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
  if (form.origin_form.front() != '/') form.origin_form.insert(0, "/");
  return form;
}

// Splits off the first three words and leaves the header lines for the caller. A missing word
// comes out empty rather than failing, and the version check in State::http then refuses the
// request. The header lines are a view, so the block must outlive the result.
RequestLine request_line(std::string_view block) {
  RequestLine line;
  std::size_t at = 0;
  auto word = [&] {
    while (at < block.size() && is_space(block[at])) ++at;
    const std::size_t from = at;
    while (at < block.size() && !is_space(block[at])) ++at;
    return block.substr(from, at - from);
  };
  line.method = word();
  line.target = word();
  line.version = word();
  // The search goes on from the end of the third word, so the header lines begin after the line
  // that holds it.
  const std::size_t line_end = block.find('\n', at);
  if (line_end != std::string_view::npos) line.header_lines = block.substr(line_end + 1);
  return line;
}

// The type goes by the last dot of the name, compared byte for byte: "a.min.js" is a script, while
// "A.PNG" falls to the default. Files are sent with nosniff, so browsers hold to this type, and a
// module script without its row here would not run.
std::string content_type_for(const std::filesystem::path& path) {
  // Kept as a local string because the extension is a view into it.
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string::npos ? std::string_view{} : std::string_view(name).substr(dot);
  struct Row {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Row kTypes[] = {
      {".js", "text/javascript"},    {".mjs", "text/javascript"},   {".css", "text/css"},
      {".html", "text/html"},        {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},        {".webp", "image/webp"},
      {".wav", "audio/wav"},         {".mp3", "audio/mpeg"},        {".woff2", "font/woff2"},
      {".glb", "model/gltf-binary"}, {".md", "text/markdown"},
  };
  for (const Row& row : kTypes) {
    if (row.ext == ext) return std::string(row.type);
  }
  return "application/octet-stream";
}

// Works on whatever input has arrived and returns without consuming any of it while the request is
// incomplete, so each call parses again from the first byte. Checks on the head run before the
// body is waited for, so a bad request is refused without its body. Some faults get a reply and
// others throw, which leaves the connection to the caller.
void PreviewTransport::State::http(Peer& peer, bool page_connected) {
  const std::string_view input(peer.input);
  // The window is the limit plus the terminator's 4 bytes, so a terminator that is found starts at
  // the limit or before it.
  const std::size_t end = input.substr(0, kHeaderLimit + kTerminator.size()).find(kTerminator);
  if (end == std::string_view::npos) {
    if (input.size() > kHeaderLimit && !terminator_pending(input, kHeaderLimit)) {
      throw std::runtime_error("HTTP header limit");
    }
    return;
  }
  peer.head_complete = true;

  HttpRequest request;
  const RequestLine first = request_line(input.substr(0, end));
  request.method = first.method;
  request.target = first.target;
  request.version = first.version;
  std::string_view rest = first.header_lines;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    // The block was cut before the terminator, so the last line has no line feed and ends the loop
    // with an empty rest.
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    const std::size_t colon = line.find(':');
    // A line without a name, and a folded continuation line (obsolete in HTTP/1.1),
    // are answered as bad requests (RFC 9112, 5.2), not dropped in silence.
    if (line.empty() || colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') {
      return peer.respond(400, "Invalid request", "text/plain");
    }
    std::string name(line.substr(0, colon));
    // Names are stored in lower case, which is why the lookups below spell them so.
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Taken before the emplace, which moves the name away.
    const bool is_host = name == "host";
    if (!request.headers.emplace(std::move(name), std::string(trim(line.substr(colon + 1)))).second) {
      // Two Hosts is a bad request the client should hear about (RFC 9112, 3.2).
      if (is_host) return peer.respond(400, "Invalid request", "text/plain");
      throw std::runtime_error("Duplicate header");
    }
  }

  std::uint64_t length = 0;
  if (const std::string* value = request.header("content-length")) {
    for (char c : *value) {
      if (c < '0' || c > '9') return peer.respond(400, "Invalid request", "text/plain");
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
      // Checking after each digit keeps the number from wrapping, however many digits are sent.
      if (length > kBodyLimit) {
        return peer.respond(400, "Image is too large (8 MB maximum).", "text/plain");
      }
    }
  }

  // The absolute form names this server in the target itself; it then stands for the
  // path after the authority, and the Host header's value is not what decides (RFC 9112, 3.2.2).
  std::string_view target = request.target;
  // This has to live as long as the target, which becomes a view into its origin_form below.
  const std::optional<AbsoluteTarget> form = absolute_form(target);
  const bool absolute = form.has_value();
  if (absolute) {
    if (form->scheme != "http" || form->authority != host) return peer.respond(400, "Invalid request", "text/plain");
    target = form->origin_form;
  }
  const std::string* host_header = request.header("host");
  // Routes are chosen on the target as sent; only serve_static decodes, so an escaped spelling of
  // a route is looked up as a file name.
  const bool images = starts_with(target, "/api/images");
  const bool game_api = starts_with(target, "/api/game");
  const std::string_view method = request.method;
  // Only the picture routes may carry a body, and there not with GET. Elsewhere a length other
  // than 0 is refused, which lets the code below leave bodies uncopied.
  bool method_ok;
  if (images) {
    method_ok = (method == "GET" && length == 0) || method == "POST" || method == "DELETE";
  } else if (game_api) {
    method_ok = (method == "GET" || method == "POST") && length == 0;
  } else {
    method_ok = method == "GET" && length == 0;
  }
  // A NUL would cut the path short where it meets the file system.
  if (request.version != "HTTP/1.1" || host_header == nullptr || (!absolute && *host_header != host) ||
      request.header("transfer-encoding") != nullptr || !method_ok || target.find('\0') != std::string_view::npos) {
    // Transfer-Encoding is among the refusals because the end of the body is worked out from
    // Content-Length alone.
    return peer.respond(400, "Invalid request", "text/plain");
  }
  if (images) {
    // Pictures are private to the jar page: reads get the same-origin rule as writes,
    // except that a same-origin load which sends no Origin is known by its fetch metadata.
    const std::string* origin_header = request.header("origin");
    const std::string* fetch_site = request.header("sec-fetch-site");
    // An Origin header decides alone when it is present. A POST or DELETE without one is refused,
    // whatever its fetch metadata says.
    const bool same_origin =
        origin_header != nullptr
            ? *origin_header == origin()
            : method == "GET" && fetch_site != nullptr && *fetch_site == "same-origin";
    if (!same_origin) {
      return peer.respond(403, R"({"error":"Local images require a same-origin request."})",
                          "application/json");
    }
  }

  // With the terminator at 100 and a length of 20, the request takes 100 + 4 + 20 = 124 bytes.
  const std::size_t whole = end + kTerminator.size() + static_cast<std::size_t>(length);
  if (input.size() < whole) return;
  std::string body;
  if (images) body.assign(input.substr(end + kTerminator.size(), static_cast<std::size_t>(length)));
  // The request's views point into the input; keep its text before trimming.
  const std::string kept_target(target);
  // The erase below invalidates the input, method and request views, so from there on only the
  // kept strings and `consumed` may be used. The headers own their text and can simply be moved.
  const std::string kept_method(method);
  HttpRequest consumed;
  consumed.headers = std::move(request.headers);
  // Bytes that came after this request stay in the buffer.
  peer.input.erase(0, whole);
  consumed.method = kept_method;
  consumed.target = kept_target;
  consumed.version = "HTTP/1.1";

  auto path_of = [](std::string_view t) { return t.substr(0, t.find('?')); };
  if (game_api) {
    if (game_host == nullptr) return peer.respond(404, R"({"error":"not found"})", "application/json");
    // The split is at the first "?": "/api/game/a?b=1?c" gives the path "/api/game/a" and the
    // query "b=1?c".
    const std::size_t question = kept_target.find('?');
    const std::string_view path = path_of(kept_target);
    const std::string_view query =
        question == std::string::npos ? std::string_view{} : std::string_view(kept_target).substr(question + 1);
    const std::string* origin_header = consumed.header("origin");
    const HttpReply reply = game_host->http(kept_method, path, query, now(),
                                            origin_header ? std::string_view(*origin_header) : std::string_view{});
    return peer.respond(reply.status, reply.body, reply.content_type);
  }
  if (images) {
    if (conversation == nullptr) {
      return peer.respond(404, R"({"error":"Picture not found"})", "application/json");
    }
    const std::string* type = consumed.header("content-type");
    const HttpReply reply = conversation->http(kept_method, path_of(kept_target), type ? std::string_view(*type) : std::string_view{},
                                               now(), body);
    // A reply with a file always goes out as 200, with file_content_type; its status and body are
    // not used.
    if (reply.file.empty()) return peer.respond(reply.status, reply.body, reply.content_type);
    peer.file.open(reply.file, std::ios::binary);
    if (!peer.file.is_open()) {
      return peer.respond(404, R"({"error":"Picture not found"})", "application/json");
    }
    const std::uintmax_t size = std::filesystem::file_size(reply.file);
    peer.queue(file_header("private, max-age=86400", reply.file_content_type, size));
    // Only the head is queued here. The open file is what tells Peer::flush that more is to come
    // after it.
    peer.closing = true;
    return;
  }
  if (starts_with(kept_target, "/ws/")) return upgrade(peer, consumed, page_connected);
  // An exact match, so "/health?x" is looked up among the static files.
  if (kept_target == "/health") {
    return peer.respond(200,
                        conversation != nullptr
                            ? R"({"ok":true,"native":true,"brain":true,"tts":true,"asr":true})"
                            : R"({"ok":true,"native":true,"brain":false,"tts":false,"asr":true})",
                        "application/json");
  }
  // The query is dropped, so "/app.js?v=2" serves "/app.js".
  serve_static(peer, path_of(kept_target));
}

void PreviewTransport::State::serve_static(Peer& peer, std::string_view target_path) {
  auto not_found = [&] { peer.respond(404, "Not found", "text/plain"); };
  // Decoded once, so names with spaces or other letters can be asked for; what the
  // decoding gives is checked like any path, and never decoded again.
  const std::optional<std::string> decoded = percent_decode(target_path);
  if (!decoded || decoded->find('\0') != std::string::npos) return peer.respond(400, "Invalid request", "text/plain");
  const std::string_view path = *decoded;
  // A "%" still here was sent as "%25"; such names are answered as not found.
  if (path.empty() || path.front() != '/' || path.find('%') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos) {
    return not_found();
  }
  // The leading slash must go, because joining an absolute path would replace the web root.
  // "//etc" still leaves "/etc", which the check on the canonical path turns away.
  std::string relative(path.substr(1));
  // "/" becomes "index.html" and "/docs/" becomes "docs/index.html"; "/docs" names a folder and is
  // not found.
  if (path.back() == '/') relative += "index.html";
  std::error_code error;
  const std::filesystem::path file = std::filesystem::canonical(web_root / relative, error);
  if (error) return not_found();
  // Canonical paths have every link and dot segment resolved, so anything that leaves
  // the root shows up as a leading "..".
  const std::filesystem::path inside = file.lexically_relative(web_root);
  // This needs web_root to be canonical itself. With "/srv/web" as the root, "/srv/web/a.js" gives
  // "a.js" and "/srv/b" gives "../b".
  if (inside.empty() || *inside.begin() == "..") return not_found();
  if (!std::filesystem::is_regular_file(file, error)) return not_found();
  peer.file.open(file, std::ios::binary);
  if (!peer.file.is_open()) return not_found();
  const std::uintmax_t size = std::filesystem::file_size(file);
  peer.queue(file_header("no-store", content_type_for(file), size));
  peer.closing = true;
}

}  // namespace quorin
