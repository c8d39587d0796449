// What the tools put to the user and what they get back: a shell command's
// segments waiting for approval, a path waiting for a grant, and the
// decisions. They are records of their own (assistant/records/
// permission_request.h and path_grant.h), which the waiting requests'
// registries (assistant/waits/pending_requests.h) hold too; the approvals
// keep the waiting requests (assistant/approvals/); the tools ask through
// the shell approvals (shell_approvals.h) and the application's services
// (assistant/services.h).
#pragma once

#include "assistant/records/path_grant.h"
#include "assistant/records/permission_request.h"
#include "assistant/tools/command_splitter.h"
#include "config/workspace_config.h"
