/*
 * Keeps the built-in MCP servers as a compile-time table and turns it into owned records on
 * request, deriving the endpoint URL and the logo path of each from its row.
 */
#include "mcp/catalog.h"

#include <string_view>

namespace velk::mcp {

namespace {

// The views point at string literals, which live as long as the program, so a row owns nothing and
// the table needs no set-up at run time.
struct McpCatalogRow {
  std::string_view id;
  std::string_view display_name;
  std::string_view description;
  std::string_view category;
  std::string_view host;  // the vendor's hosted endpoint
  std::string_view path;  // empty: the host's root, with no slash
  std::string_view notes;
};

// The order of the rows is the order callers receive. An id also forms the name of the logo file,
// so changing one means renaming its asset too.
constexpr McpCatalogRow kMcpCatalogRows[] = {
    {"linear", "Linear", "Issues, projects, and product planning.", "Issues / project management",
     "mcp.linear.app", "/mcp", "Use the Streamable HTTP /mcp endpoint, not legacy /sse."},
    {"sentry", "Sentry", "Errors, issues, releases, and observability context.",
     "Errors / observability", "mcp.sentry.dev", "/mcp",
     "Official hosted server optimized for debugging workflows."},
    {"notion", "Notion", "Workspace docs, pages, and knowledge base search.",
     "Docs / knowledge base", "mcp.notion.com", "/mcp",
     "Use the Streamable HTTP /mcp endpoint, not legacy /sse."},
    {"miro", "Miro", "Whiteboards, boards, diagrams, and collaborative planning.",
     "Whiteboard / collaboration", "mcp.miro.com", "",
     "Official hosted MCP server; enterprise workspaces may require admin enablement."},
    {"lucid", "Lucid", "Diagrams, whiteboards, docs, and visual collaboration.",
     "Diagramming / collaboration", "mcp.lucid.app", "/mcp",
     "Official remote Streamable HTTP MCP server with OAuth."},
    {"whimsical", "Whimsical", "Boards, docs, wireframes, flowcharts, and visual workspaces.",
     "Visual workspace", "mcp.whimsical.com", "/mcp",
     "Official remote MCP server for Whimsical workspaces."},
    {"stripe", "Stripe", "Payments, customers, subscriptions, and account data.", "Payments",
     "mcp.stripe.com", "",
     "OAuth is preferred; API keys remain available through the custom path."},
    {"neon", "Neon", "Serverless Postgres projects, branches, and database operations.",
     "Serverless Postgres", "mcp.neon.tech", "/mcp",
     "OAuth operates on the personal account unless an org/project id is supplied."},
    {"buildkite", "Buildkite", "CI pipelines, builds, jobs, annotations, and artifacts.", "CI/CD",
     "mcp.buildkite.com", "/mcp", "Buildkite pre-sets short-lived read-only OAuth scopes."},
    {"netlify", "Netlify", "Sites, deploys, builds, forms, and hosting configuration.",
     "Deploy / hosting", "netlify-mcp.netlify.app", "/mcp",
     "Official hosted server for Netlify site management."},
};

}  // namespace

std::vector<McpCatalogEntry> catalog_entries() {
  std::vector<McpCatalogEntry> out;
  out.reserve(std::size(kMcpCatalogRows));
  for (const auto& row : kMcpCatalogRows) {
    // The scopes are not in the table, so suggested_scopes stays an empty list in each record.
    McpCatalogEntry e;
    e.id = row.id;
    e.display_name = row.display_name;
    e.description = row.description;
    e.category = row.category;
    e.endpoint_url = "https://" + std::string(row.host) + std::string(row.path);
    e.auth_mode = "oauth";
    // For the id "linear" this is "mcp-catalog/linear.svg".
    e.logo_asset = "mcp-catalog/" + std::string(row.id) + ".svg";
    e.notes = std::string(row.notes);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace velk::mcp
