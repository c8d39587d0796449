/*
 * Answers page requests for the application's own scheme out of the embedded asset table.
 * register_app_scheme gives WebKit the serve callback together with a bare pointer to the table.
 * serve either refuses at once or starts a GTask whose worker fills a Decompression record. The
 * task's callback then turns that record into a response through finish, or into a request error
 * when decompression failed. A reference taken on the request keeps it alive between the two
 * steps.
 */
#include "shell/uri_scheme.h"

#include <string>

#include "shell/base/context.h"

namespace velk::shell {

namespace {

// Wraps the body in bytes, a stream and a response, each holding a reference to what it needs, so
// the three unrefs at the end give up just the local references.
void finish(WebKitURISchemeRequest* request, int status, const char* reason,
            const std::string& mime, std::string body) {
  // The body moves to the heap because WebKit may read the stream after this function has
  // returned. The GBytes points into the string without copying it, and its free function deletes
  // the string with the last reference.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The assets change only with a new build of the program.
  // Given here as well: the header list replaces what set_content_type set.
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

struct Decompression {
  const AssetEntry* entry;
  std::expected<std::string, std::string> result;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // Keys are looked up unescaped: "/a%20b" is searched as "/a b". A malformed escape gives null,
  // which ends in the 404 below like an unknown path.
  char* decoded = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
  const AssetEntry* entry = decoded ? assets->find_page(decoded) : nullptr;
  g_free(decoded);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const bool readable = !method || g_str_equal(method, "GET") || g_str_equal(method, "HEAD");
  const char* host = webkit_uri_scheme_request_get_uri(request);
  // `host` holds the whole URI. The slash added to the origin makes the comparison end at the
  // origin's boundary, so a longer name that merely begins with it does not match.
  const bool own = host && std::string_view(host).starts_with(std::string(kOrigin) + "/");
  if (!entry || !readable || !own) {
    finish(request, 404, "Not Found", "text/plain", "Not Found");
    return;
  }
  // Large documents take a few milliseconds to decompress: not on the main
  // thread. The task's callback finishes the request back on it.
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer req) {
        auto* request = WEBKIT_URI_SCHEME_REQUEST(req);
        auto* job = static_cast<Decompression*>(g_task_get_task_data(G_TASK(result)));
        if (job->result) {
          // The text is moved out of the task's data, which is freed with the task. `entry` still
          // points into the asset table.
          finish(request, 200, "OK", std::string(job->entry->mime), std::move(*job->result));
        } else {
          GError* error =
              g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, job->result.error().c_str());
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
        }
        g_object_unref(request);
      },
      g_object_ref(request));
  // The empty result counts as a success until the worker overwrites it, so the callback must not
  // read it earlier.
  g_task_set_task_data(task, new Decompression{entry, {}},
                       [](gpointer p) { delete static_cast<Decompression*>(p); });
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Decompression*>(data);
    job->result = AssetTable::decompress(*job->entry);
    // TRUE just reports that the work has ended; a decompression error travels inside job->result.
    g_task_return_boolean(task, TRUE);
  });
  // The running task holds its own reference, so the local one can go now.
  g_object_unref(task);
}

}  // namespace

// The table is stored by address with no destroy function, so it must outlive the context's use of
// the scheme. The const_cast only satisfies gpointer; serve casts back to const.
void register_app_scheme(WebKitWebContext* context, const AssetTable& assets) {
  webkit_web_context_register_uri_scheme(context, kScheme, serve, const_cast<AssetTable*>(&assets),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace velk::shell
