// Plans replies with the program's own reply parser, for the brain library's
// tests, which cannot link the program's text store beside their own. Reads
// replies separated by NUL bytes on standard input; writes one line per reply:
// "ok" or the parser's error message. The argument "office" plans office replies.
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "text/game_reply.h"
#include "text/text_convert.h"

int main(int argc, char** argv) {
  const bool office = argc > 1 && std::string_view(argv[1]) == "office";
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    std::unique_ptr<quorin::game::GameReply> reply =
        office ? std::make_unique<quorin::game::OfficeReply>() : std::make_unique<quorin::game::GameReply>();
    reply->text = quorin::utf8_to_utf16(std::string_view(input).substr(start, end - start));
    try {
      reply->plan();
      std::cout << "ok\n";
    } catch (const std::exception& error) {
      std::cout << error.what() << '\n';
    }
    start = end + 1;
  }
  return 0;
}
