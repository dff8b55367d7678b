// The answer a host's route handler gives the loopback server.
#pragma once

#include <filesystem>
#include <string>

namespace quorin {

struct HttpReply {
  int status = 200;
  std::string content_type;
  std::string body;
  // When set, sent in place of `body` (honoured on the picture routes only).
  std::filesystem::path file;
  std::string file_content_type;
};

}  // namespace quorin
