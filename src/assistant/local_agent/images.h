// The images that go with an agent CLI turn's prompt: the image parts of the
// turn's input, read from the workspace's image store as base64 blocks
// (Claude Code) or resolved to absolute paths that the CLI opens itself
// (Codex). A stored path is the model's as much as the user's, so each one
// is judged by the image store (a file directly in `.velk/images`, no link
// out) before anything is opened. A problem with one image never fails the
// turn: it is logged as a warning and the image is left out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assistant/engine/engine.h"
#include "assistant/records/message.h"
#include "assistant/records/session.h"

namespace velk::assistant::local_agent {

// Twenty million bytes: a larger stored file is left out, and its size is
// checked before anything is read.
inline constexpr std::size_t kMaxCliImageBytes = 20'000'000;

// An image as Claude Code's input carries it.
struct ClaudeImage {
  std::string media_type;  // as stored with the part
  std::string data;        // standard base64 with padding of the whole file

  bool operator==(const ClaudeImage&) const = default;
};

// The image parts among the messages' parts, message by message, in order.
std::vector<ContentPart> image_parts_from_contents(
    const std::vector<std::vector<ContentPart>>& contents);

// The image parts of the turn's input: those of the queued messages
// delivered to the run when there are any, else those of the session's last
// user message (whatever the trigger). A failed read is a warning: of the
// queue, the last user message is used; of the messages, there are none.
boost::asio::awaitable<std::vector<ContentPart>> turn_image_parts(engine::AssistantDeps deps,
                                                                  AssistantSession session,
                                                                  std::string run_id);

// The turn's images for Claude Code. `workspace_root` is the session's
// (none: a warning and no images, but only when the input has images).
boost::asio::awaitable<std::vector<ClaudeImage>> resolve_cli_user_images(
    engine::AssistantDeps deps, AssistantSession session, std::string run_id,
    std::optional<std::filesystem::path> workspace_root);

// The image parts among `parts` read from the store, one after another on
// the blocking pool; other parts are passed over.
boost::asio::awaitable<std::vector<ClaudeImage>> resolve_cli_image_parts(
    std::filesystem::path workspace_root, std::vector<ContentPart> parts);

// The turn's images for Codex: the canonical paths of the stored files,
// which are not opened here.
boost::asio::awaitable<std::vector<std::filesystem::path>> resolve_codex_image_paths(
    engine::AssistantDeps deps, AssistantSession session, std::string run_id,
    std::optional<std::filesystem::path> workspace_root);

}  // namespace velk::assistant::local_agent
