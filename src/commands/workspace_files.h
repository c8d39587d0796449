// The workspace file browser (listing, reading, searching, downloading;
// writing, deleting, moving, copying) and the workspace image commands, as
// thin bodies over the file rules of workspaces/files.h and the image
// store; and the request records the file browser's commands take under
// the key "request". Every body runs on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "app/app.h"
#include "commands/args.h"
#include "core/codec.h"
#include "core/ipc.h"

namespace velk::commands {

struct WorkspaceListDirRequest {
  std::string workspace_id;
  std::optional<std::string> path;  // none: the root
  VELK_RECORD(WorkspaceListDirRequest, required("workspaceId", &T::workspace_id),
              optional("path", &T::path));
};

struct WorkspaceReadFileRequest {
  std::string workspace_id;
  std::string path;
  VELK_RECORD(WorkspaceReadFileRequest, required("workspaceId", &T::workspace_id),
              required("path", &T::path));
};

struct WorkspaceSearchArtifactsRequest {
  std::string workspace_id;
  std::string query;
  VELK_RECORD(WorkspaceSearchArtifactsRequest, required("workspaceId", &T::workspace_id),
              required("query", &T::query));
};

struct WorkspaceDownloadRequest {
  std::string workspace_id;
  std::string path;
  std::string destination;
  VELK_RECORD(WorkspaceDownloadRequest, required("workspaceId", &T::workspace_id),
              required("path", &T::path), required("destination", &T::destination));
};

struct WorkspaceWriteFileRequest {
  std::string workspace_id;
  std::string path;
  std::string content;
  VELK_RECORD(WorkspaceWriteFileRequest, required("workspaceId", &T::workspace_id),
              required("path", &T::path), required("content", &T::content));
};

struct WorkspaceDeletePathRequest {
  std::string workspace_id;
  std::string path;
  VELK_RECORD(WorkspaceDeletePathRequest, required("workspaceId", &T::workspace_id),
              required("path", &T::path));
};

struct WorkspaceCopyPathRequest {
  std::string source_workspace_id;
  std::string path;
  std::string dest_workspace_id;
  VELK_RECORD(WorkspaceCopyPathRequest, required("sourceWorkspaceId", &T::source_workspace_id),
              required("path", &T::path), required("destWorkspaceId", &T::dest_workspace_id));
};

struct WorkspaceMovePathRequest {
  std::string workspace_id;
  std::string path;
  std::string dest_dir_path;
  VELK_RECORD(WorkspaceMovePathRequest, required("workspaceId", &T::workspace_id),
              required("path", &T::path), required("destDirPath", &T::dest_dir_path));
};

struct WorkspaceStoreImageRequest {
  std::string workspace_id;
  std::string data_base64;
  std::string media_type;
  std::optional<std::string> filename;
  VELK_RECORD(WorkspaceStoreImageRequest, required("workspaceId", &T::workspace_id),
              required("dataBase64", &T::data_base64), required("mediaType", &T::media_type),
              optional("filename", &T::filename));
};

// The task acknowledgement's request (workspace_acknowledge_task, in
// commands/workspace.h), read like the file browser's.
struct WorkspaceTaskActionRequest {
  std::string workspace_id;
  std::string task_id;
  VELK_RECORD(WorkspaceTaskActionRequest, required("workspaceId", &T::workspace_id),
              required("taskId", &T::task_id));
};

// The preview read keeps this much of a file; the base64 read refuses
// larger files.
inline constexpr std::size_t kPreviewBytes = 200'000;
inline constexpr std::size_t kInlineBytes = 10'000'000;

boost::asio::awaitable<CallResult> workspace_list_dir(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_read_file(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_read_file_base64(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_search_artifacts(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_download_file(AppHandle app, Args args);

boost::asio::awaitable<CallResult> workspace_write_file(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_delete_path(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_move_path(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_copy_path(AppHandle app, Args args);

boost::asio::awaitable<CallResult> workspace_store_image(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_pick_and_store_image(AppHandle app, Args args);

}  // namespace velk::commands
