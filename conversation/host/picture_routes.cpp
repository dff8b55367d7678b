// The page's picture collection over loopback HTTP: list, upload, image,
// delete, re-inspection, the easel and the picture actions.
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "conversation/host/conversation.h"
#include "text/json_members.h"
#include "text/json_values.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kRoot = "/api/images";
constexpr std::size_t kActionBodyLimit = 1024;

HttpReply json_http_reply(int status, const Json& value) {
  // An exception text may quote invalid UTF-8 from the request body.
  return HttpReply{status, "application/json", value.dump(-1, ' ', false, Json::error_handler_t::replace), {}, {}};
}

HttpReply not_found() { return json_http_reply(404, {{"error", "Picture not found"}}); }

bool acceptable_id(std::string_view id) {
  if (id.size() < 2 || id[0] != 'i') return false;
  for (std::size_t i = 1; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
  }
  return true;
}

bool acceptable_operation(std::string_view operation) {
  return operation.empty() || operation == "file" || operation == "display" || operation == "retry" ||
         operation == "interact";
}

}  // namespace

std::string picture_failure_text(std::string_view what, const std::error_code& failure) {
  const std::error_condition condition = failure.default_error_condition();
  const bool full = condition == std::errc::no_space_on_device ||
                    condition == std::error_condition(EDQUOT, std::generic_category());
  return std::string(what) + (full ? ": the disk is full." : ".");
}

void Conversation::arm_inspection(double now) {
  if (!inspection_suspended && !inspection && !(inspection_due >= 0)) inspection_due = now + 100;
}

void Conversation::pictures_changed(double now) {
  send({{"type", "images"}, {"images", pictures.list_json()}}, now);
  // A remark about the picture on the easel stops once that picture is no longer shown and inspected.
  if (active_reply && active_reply->source == "proactive") {
    const auto answered = interaction_events.find(active_reply->reply_id);
    if (answered != interaction_events.end() && !answered->second.empty()) {
      const PictureRow* painting = nullptr;
      for (const PictureRow& row : pictures.rows) {
        if (row.displayed && row.status == "ready") {
          painting = &row;
          break;
        }
      }
      bool all_painting = true;
      bool elsewhere = false;
      for (const PendingEvent& event : answered->second) {
        bool motive = false;
        for (const PendingFact& fact : event.facts) {
          const std::u16string* text = std::get_if<std::u16string>(&fact.value);
          if (fact.name == u"motive" && text && *text == u"painting") motive = true;
        }
        all_painting = all_painting && event.kind == u"social.quiet" && motive;
        elsewhere = elsewhere || !event.target || !painting || utf16_to_utf8(*event.target) != painting->id;
      }
      if (all_painting && elsewhere) abort_reply("painting changed", false, false, 0, now);
    }
  }
  appraise_events(now);
}

HttpReply Conversation::http(std::string_view method, std::string_view path, std::string_view content_type, double now,
                             std::string_view body) {
  raise_clock(now);
  try {
    if (path == kRoot) {
      if (method == "POST" && in_game) {
        return json_http_reply(409, {{"error", "Wait until Quorin returns to the jar before adding a picture."}});
      }
      if (method == "POST") {
        const std::string_view mime = content_type.substr(0, content_type.find(';'));
        const std::vector<PictureRow> before = pictures.rows;
        const std::string id = pictures.add(body, mime);
        // 201 says the picture is stored: its row is on disk before the answer goes.
        if (const std::error_code failure = save_images_now()) {
          pictures.rows = before;
          std::error_code ignored;
          std::filesystem::remove(picture_path(*picture_seq(id)), ignored);
          // The failed write took the text still queued; the collection as it was goes in its place.
          save_images();
          throw std::runtime_error(picture_failure_text("The picture could not be saved", failure));
        }
        if (inspection) response->cancel_image();
        pictures_changed(now);
        arm_inspection(now);
        return json_http_reply(201, {{"id", id}});
      }
      if (method == "GET") return HttpReply{200, "application/json", pictures.list_json().dump(), {}, {}};
      return not_found();
    }
    if (!path.starts_with("/api/images/")) return not_found();
    const std::string_view rest = path.substr(kRoot.size() + 1);
    const std::size_t slash = rest.find('/');
    const std::string id(rest.substr(0, slash));
    const std::string_view operation = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!acceptable_id(id) || !acceptable_operation(operation) || pictures.find(id) == nullptr) return not_found();

    if (method == "DELETE" && operation.empty()) {
      // 200 says the picture is gone for good: its file is set aside under its removal name and
      // an index without its row is on disk before the answer goes.
      const std::int64_t seq = pictures.find(id)->seq;
      const std::vector<PictureRow> rows = pictures.rows;
      const std::vector<PictureAward> awards = pictures.awards;
      set_aside_failure.clear();
      pictures.remove(id);
      std::error_code failure = set_aside_failure;
      if (!failure) failure = save_images_now();
      if (failure) {
        pictures.rows = rows;
        pictures.awards = awards;
        put_back_picture(seq);
        save_images();
        throw std::runtime_error(picture_failure_text("The picture could not be removed", failure));
      }
      if (inspection && inspection->first == id) response->cancel_image();
      pictures_changed(now);
      return json_http_reply(200, {{"ok", true}});
    }
    if (method == "POST" && operation == "retry") {
      pictures.set_inspection(id, "pending", std::nullopt, std::nullopt, u"");
      save_images();
      pictures_changed(now);
      arm_inspection(now);
      return json_http_reply(200, {{"id", id}});
    }
    if (method == "POST" && operation == "display") {
      pictures.display(id);
      save_images();
      pictures_changed(now);
      return json_http_reply(200, {{"id", id}});
    }
    if (method == "POST" && operation == "interact") {
      if (body.size() > kActionBodyLimit) throw std::runtime_error("Action request too large");
      const OutsideJson<Json> read = parse_outside_json(body);
      if (read.too_deep) throw std::runtime_error(too_deep_message_text());
      // Other text that is not JSON is read again for the parser's account of where it fails.
      const Json request = read.value.is_discarded() ? parse_state_json(body) : read.value;
      std::optional<std::string> expected;
      if (request.is_object()) {
        if (const auto it = request.find("expected"); it != request.end() && it->is_string()) expected = it->get<std::string>();
      }
      pictures.run_action(id, json_string_or(request, "verb", ""), expected);
      save_images();
      pictures_changed(now);
      return json_http_reply(200, {{"id", id}});
    }
    if (method == "GET" && operation == "file") {
      const PictureRow* row = pictures.find(id);
      std::error_code error;
      // Only a plain file is served: opening a FIFO in its place would hold the loop forever.
      if (config.data_dir.empty() ||
          !std::filesystem::is_regular_file(std::filesystem::symlink_status(picture_path(row->seq), error))) {
        return not_found();
      }
      return HttpReply{200, "application/json", "", picture_path(row->seq), row->mime};
    }
    return json_http_reply(405, {{"error", "Unsupported image operation"}});
  } catch (const std::exception& error) {
    return json_http_reply(400, {{"error", error.what()}});
  }
}

}  // namespace quorin
