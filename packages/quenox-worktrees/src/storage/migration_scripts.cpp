// The catalog's migrations. Their statements, order and names are the file format: never
// edit a released one; add a new version instead.
#include "quenox/storage/migrations.hpp"

#include <array>

namespace quenox {
namespace {

// The base that later versions alter. With foreign keys enforced, which SQLite leaves to each
// connection, deleting a project takes its workspaces and their sessions and panes along, while
// deleting an agent session only clears agent_session_id in its panes. UNIQUE (project_id, slug)
// covers archived workspaces too, so they keep their slug occupied.
constexpr std::string_view kInit = R"sql(
CREATE TABLE projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    root_path TEXT NOT NULL UNIQUE,
    default_branch TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_opened_at TEXT
);
CREATE TABLE workspaces (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    branch TEXT NOT NULL,
    worktree_path TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    archived_at TEXT,
    UNIQUE (project_id, slug)
);
CREATE TABLE agent_sessions (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    adapter_id TEXT NOT NULL,
    model TEXT,
    effort TEXT,
    status TEXT NOT NULL,
    exit_code INTEGER,
    status_detail TEXT,
    started_at TEXT,
    ended_at TEXT
);
CREATE TABLE pane_sessions (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    agent_session_id TEXT REFERENCES agent_sessions(id) ON DELETE SET NULL,
    shell_command TEXT NOT NULL,
    grid_position TEXT NOT NULL,
    log_path TEXT,
    created_at TEXT NOT NULL
);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE INDEX idx_workspaces_project_id ON workspaces(project_id);
CREATE INDEX idx_agent_sessions_workspace_id ON agent_sessions(workspace_id);
CREATE INDEX idx_pane_sessions_workspace_id ON pane_sessions(workspace_id);
)sql";

// One blob per project and ordinal, so saving a pane again has to replace its row. Versions 4 and
// 5 widen this key.
constexpr std::string_view kPaneBuffers = R"sql(
-- Terminal scroll-back per project pane, restored when the project opens again.
CREATE TABLE pane_buffers (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL,
    bytes BLOB NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (project_id, ordinal)
);
)sql";

// Has the key pane_buffers had in version 2, but no reference to that table: either may have a row
// for a pane without the other.
constexpr std::string_view kPaneRelayIds = R"sql(
CREATE TABLE pane_relay_ids (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL,
    relay_pty_id TEXT NOT NULL,
    relay_session TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (project_id, ordinal)
);
)sql";

// SQLite cannot change a primary key in place, so the table is rebuilt: create, copy, drop,
// rename. The copy must come before the drop, and the drop before the rename, which needs the old
// name free. A buffer at (project, 2) moves to (project, 2, 0), and as the old keys were unique
// the new ones cannot collide.
constexpr std::string_view kPaneBuffersSubPane = R"sql(
-- Split panes: the key gains the sub-pane; existing buffers belong to sub-pane 0.
CREATE TABLE pane_buffers_v4 (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL,
    sub_pane_ordinal INTEGER NOT NULL DEFAULT 0,
    bytes BLOB NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (project_id, ordinal, sub_pane_ordinal)
);
INSERT INTO pane_buffers_v4 (project_id, ordinal, sub_pane_ordinal, bytes, updated_at)
    SELECT project_id, ordinal, 0, bytes, updated_at FROM pane_buffers;
DROP TABLE pane_buffers;
ALTER TABLE pane_buffers_v4 RENAME TO pane_buffers;
)sql";

// The same rebuild for both pane tables. Adding the constant 'main' to each old key keeps it
// unique. Only pane_buffers has a sub-pane column at this version; pane_relay_ids gains its own in
// version 8.
constexpr std::string_view kPerWindowPersistence = R"sql(
-- Several windows: everything stored so far belongs to the main window.
CREATE TABLE pane_buffers_v5 (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    window_id TEXT NOT NULL DEFAULT 'main',
    ordinal INTEGER NOT NULL,
    sub_pane_ordinal INTEGER NOT NULL DEFAULT 0,
    bytes BLOB NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (project_id, window_id, ordinal, sub_pane_ordinal)
);
INSERT INTO pane_buffers_v5 (project_id, window_id, ordinal, sub_pane_ordinal, bytes, updated_at)
    SELECT project_id, 'main', ordinal, sub_pane_ordinal, bytes, updated_at FROM pane_buffers;
DROP TABLE pane_buffers;
ALTER TABLE pane_buffers_v5 RENAME TO pane_buffers;
CREATE TABLE pane_relay_ids_v5 (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    window_id TEXT NOT NULL DEFAULT 'main',
    ordinal INTEGER NOT NULL,
    relay_pty_id TEXT NOT NULL,
    relay_session TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (project_id, window_id, ordinal)
);
INSERT INTO pane_relay_ids_v5 (project_id, window_id, ordinal, relay_pty_id, relay_session, created_at)
    SELECT project_id, 'main', ordinal, relay_pty_id, relay_session, created_at FROM pane_relay_ids;
DROP TABLE pane_relay_ids;
ALTER TABLE pane_relay_ids_v5 RENAME TO pane_relay_ids;
)sql";

// At most one row per workspace, deleted along with it. Version 7 ends that tie.
constexpr std::string_view kWorktreeSettings = R"sql(
CREATE TABLE worktree_settings (
    workspace_id TEXT PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE,
    base_ref TEXT,
    commit_draft TEXT,
    view_mode_override TEXT,
    updated_at TEXT NOT NULL
);
)sql";

// SQLite has no statement to drop a foreign key from a table, hence the rebuild. Afterwards
// deleting a workspace leaves its settings row in place, so whoever wants it gone must delete it
// by workspace_id.
constexpr std::string_view kWorktreeSettingsDropFk = R"sql(
-- Settings are also kept for worktrees that are not catalogued, so the key is free text.
CREATE TABLE worktree_settings_new (
    workspace_id TEXT PRIMARY KEY,
    base_ref TEXT,
    commit_draft TEXT,
    view_mode_override TEXT,
    updated_at TEXT NOT NULL
);
INSERT INTO worktree_settings_new (workspace_id, base_ref, commit_draft, view_mode_override, updated_at)
    SELECT workspace_id, base_ref, commit_draft, view_mode_override, updated_at FROM worktree_settings;
DROP TABLE worktree_settings;
ALTER TABLE worktree_settings_new RENAME TO worktree_settings;
)sql";

// The wider key needs another rebuild: a relay id at (project, 'main', 3) becomes (project,
// 'main', 3, 0, 0). Both column lists are written out, so the copy does not depend on column
// order.
constexpr std::string_view kPaneRelayIdsLeafKey = R"sql(
-- Relay ids are kept per leaf (sub-pane and tab); existing ones belong to leaf 0/0.
CREATE TABLE pane_relay_ids_v8 (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    window_id TEXT NOT NULL DEFAULT 'main',
    ordinal INTEGER NOT NULL,
    sub_pane INTEGER NOT NULL DEFAULT 0,
    tab INTEGER NOT NULL DEFAULT 0,
    relay_pty_id TEXT NOT NULL,
    relay_session TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (project_id, window_id, ordinal, sub_pane, tab)
);
INSERT INTO pane_relay_ids_v8 (project_id, window_id, ordinal, sub_pane, tab, relay_pty_id, relay_session, created_at)
    SELECT project_id, window_id, ordinal, 0, 0, relay_pty_id, relay_session, created_at FROM pane_relay_ids;
DROP TABLE pane_relay_ids;
ALTER TABLE pane_relay_ids_v8 RENAME TO pane_relay_ids;
)sql";

// One row per adapter: a newer choice has to overwrite the old row, as a second plain insert for
// the same adapter_id fails.
constexpr std::string_view kAgentLastParams = R"sql(
CREATE TABLE agent_last_params (
    adapter_id TEXT PRIMARY KEY,
    model TEXT,
    effort TEXT,
    updated_at TEXT NOT NULL
);
)sql";

// The UNIQUE rule allows one note per side and line of a path within a diff. A second note at the
// same spot must update the first or it fails.
constexpr std::string_view kDiffReviewNotes = R"sql(
CREATE TABLE diff_review_notes (
    id TEXT PRIMARY KEY,
    repo TEXT NOT NULL,
    diff_ref TEXT NOT NULL,
    path TEXT NOT NULL,
    side TEXT NOT NULL,
    line INTEGER NOT NULL,
    body TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (repo, diff_ref, path, side, line)
);
CREATE INDEX idx_diff_review_notes_scope ON diff_review_notes(repo, diff_ref);
)sql";

// Nullable and without a default, so existing workspaces read as NULL; read_workspace therefore
// takes it as optional text.
constexpr std::string_view kWorkspaceLinkedIssue = "ALTER TABLE workspaces ADD COLUMN linked_issue TEXT;";
// Not written by insert_workspace, so a new workspace starts with NULL here.
constexpr std::string_view kWorkspaceTint = "ALTER TABLE workspaces ADD COLUMN tint TEXT;";

// Rebuilt to lose the reference to workspaces. DROP TABLE removes the table's index with it, so
// the index is made again at the end. With foreign keys enforced, SQLite deletes the rows before a
// drop, which would set pane_sessions.agent_session_id to NULL, so the result depends on whether
// enforcement is on while this runs.
constexpr std::string_view kAgentSessionsDropWorkspaceFk = R"sql(
-- Agent sessions outlive the workspace they ran in, so they no longer cascade with it.
CREATE TABLE agent_sessions_new (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    adapter_id TEXT NOT NULL,
    model TEXT,
    effort TEXT,
    status TEXT NOT NULL,
    exit_code INTEGER,
    status_detail TEXT,
    started_at TEXT,
    ended_at TEXT
);
INSERT INTO agent_sessions_new (id, workspace_id, adapter_id, model, effort, status, exit_code, status_detail, started_at, ended_at)
    SELECT id, workspace_id, adapter_id, model, effort, status, exit_code, status_detail, started_at, ended_at FROM agent_sessions;
DROP TABLE agent_sessions;
ALTER TABLE agent_sessions_new RENAME TO agent_sessions;
CREATE INDEX idx_agent_sessions_workspace_id ON agent_sessions(workspace_id);
)sql";

// SQLite adds a NOT NULL column only with a non-NULL default. Here the 0 also marks a row as not
// yet placed: backfill_project_sort_order looks for it. As a REAL, an order of 1.5 fits between 1
// and 2.
constexpr std::string_view kProjectsSortOrder = "ALTER TABLE projects ADD COLUMN sort_order REAL NOT NULL DEFAULT 0;";
// Orders count within a project, so workspaces of different projects may share a value. The 0 is
// again what the backfill searches for.
constexpr std::string_view kWorkspacesSortOrder =
    "ALTER TABLE workspaces ADD COLUMN sort_order REAL NOT NULL DEFAULT 0;";
// A flag kept as 0 or 1. Existing workspaces, and those from insert_workspace, which leaves the
// column out, start unpinned.
constexpr std::string_view kWorkspacesPinned = "ALTER TABLE workspaces ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;";
// NULL for every session stored before this version, so readers must accept a session without a
// title.
constexpr std::string_view kAgentSessionsTitle = "ALTER TABLE agent_sessions ADD COLUMN title TEXT;";
constexpr std::string_view kAgentSessionsLastMessage = "ALTER TABLE agent_sessions ADD COLUMN last_message TEXT;";

// The key itself identifies a device, so the same pubkey cannot be stored twice. Revoking is a
// flag on the row: the device stays listed, and code that looks one up has to check revoked
// itself.
constexpr std::string_view kRemoteDevices = R"sql(
CREATE TABLE remote_devices (
    pubkey TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    scope TEXT NOT NULL,
    scope_sessions TEXT,
    revoked INTEGER NOT NULL DEFAULT 0,
    paired_at TEXT NOT NULL,
    last_seen TEXT
);
)sql";

// Devices already stored get 0, which means not read-only.
constexpr std::string_view kRemoteDevicesReadOnly =
    "ALTER TABLE remote_devices ADD COLUMN read_only INTEGER NOT NULL DEFAULT 0;";

// The timing columns may be NULL and no CHECK ties them to kind, so the code that writes a
// schedule must fill in the ones its kind needs. schedule_runs has no reference to schedules, so
// past runs stay when a schedule is deleted. Its key allows one run per schedule and fired_at
// text.
constexpr std::string_view kSchedules = R"sql(
CREATE TABLE schedules (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    cwd TEXT NOT NULL,
    prompt TEXT NOT NULL,
    agent_id TEXT,
    kind TEXT NOT NULL,
    interval_minutes INTEGER,
    hour INTEGER,
    minute INTEGER,
    weekday INTEGER,
    enabled INTEGER NOT NULL DEFAULT 1,
    next_fire_at TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE schedule_runs (
    schedule_id TEXT NOT NULL,
    fired_at TEXT NOT NULL,
    outcome TEXT NOT NULL,
    session_id TEXT,
    detail TEXT,
    PRIMARY KEY (schedule_id, fired_at)
);
CREATE INDEX schedule_runs_by_schedule ON schedule_runs(schedule_id, fired_at DESC);
)sql";

// Plain text without a reference: deleting the session leaves its id here, and a reader must cope
// with one that no longer exists.
constexpr std::string_view kSchedulesTargetSession = "ALTER TABLE schedules ADD COLUMN target_session_id TEXT;";

// A role name is unique within its run, and roles are deleted with the run. session_id has no
// reference, so it may outlive the session.
constexpr std::string_view kTeamRuns = R"sql(
CREATE TABLE team_runs (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    cwd TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE team_run_roles (
    run_id TEXT NOT NULL REFERENCES team_runs(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    session_id TEXT,
    status TEXT NOT NULL,
    summary TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (run_id, name)
);
CREATE INDEX idx_team_run_roles_run ON team_run_roles(run_id);
CREATE INDEX idx_team_run_roles_status ON team_run_roles(status);
)sql";

// version has no default, so each insert must supply one. SQLite stores value_json as ordinary
// text and does not check that it is JSON.
constexpr std::string_view kCoordState = R"sql(
CREATE TABLE coord_state (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL,
    version INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

// Notes from before this version get an empty text, so readers must take '' as no anchor recorded.
constexpr std::string_view kDiffReviewNotesAnchorText =
    "ALTER TABLE diff_review_notes ADD COLUMN anchor_text TEXT NOT NULL DEFAULT '';";

// Two statements in one script: a runner has to go on after the first, since preparing SQL in
// SQLite compiles just one statement. NOT NULL with a default lets read_workspace read both as
// plain text.
constexpr std::string_view kWorkspaceCommentAndPhase = R"sql(
ALTER TABLE workspaces ADD COLUMN comment TEXT NOT NULL DEFAULT '';
ALTER TABLE workspaces ADD COLUMN phase TEXT NOT NULL DEFAULT '';
)sql";

// Both are NULL for roles stored earlier, so a reader must handle a role without an agent or
// model.
constexpr std::string_view kTeamRoleAgent = R"sql(
ALTER TABLE team_run_roles ADD COLUMN agent_id TEXT;
ALTER TABLE team_run_roles ADD COLUMN model TEXT;
)sql";

// Existing schedules get NULL and keep using the columns they already had.
constexpr std::string_view kSchedulesCron = "ALTER TABLE schedules ADD COLUMN cron_expr TEXT;";

// The default of 1 also applies to an insert that leaves the column out, so insert_workspace names
// it explicitly to be able to store 0.
constexpr std::string_view kWorkspaceBranchMinted = R"sql(
-- Rows from before this column were all made on branches the engine created.
ALTER TABLE workspaces ADD COLUMN branch_minted INTEGER NOT NULL DEFAULT 1;
)sql";

// Each primary key is also a foreign key, so a workspace or project has at most one row, deleted
// along with it. Having no row is normal. An adoption inserted without a value for unvetted counts
// as unvetted.
constexpr std::string_view kWorkspaceAdoptionAndProjectPrefs = R"sql(
CREATE TABLE workspace_adoptions (
    workspace_id TEXT PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE,
    adopted_at TEXT NOT NULL,
    unvetted INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE project_prefs (
    project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
    hide_untracked INTEGER NOT NULL DEFAULT 0
);
)sql";

// NOT NULL is spelled out because SQLite otherwise accepts NULL in a TEXT primary key.
constexpr std::string_view kSimDeviceApprovals = R"sql(
CREATE TABLE sim_device_approvals (
    udid TEXT PRIMARY KEY NOT NULL,
    device_name TEXT NOT NULL,
    granted_at TEXT NOT NULL,
    granted_by TEXT NOT NULL DEFAULT 'user'
);
)sql";

// Versions run from 1 to 31 without a gap, in the order they build on each other: 4 rebuilds the
// table 2 made, for example. The size is part of the type: a new entry without raising it fails to
// compile, while raising it alone adds a zeroed entry at the end.
constexpr std::array<EmbeddedMigration, 31> kMigrations{{
    {1, "init", kInit},
    {2, "pane_buffers", kPaneBuffers},
    {3, "pane_relay_ids", kPaneRelayIds},
    {4, "pane_buffers_sub_pane", kPaneBuffersSubPane},
    {5, "per_window_persistence", kPerWindowPersistence},
    {6, "worktree_settings", kWorktreeSettings},
    {7, "worktree_settings_drop_fk", kWorktreeSettingsDropFk},
    {8, "pane_relay_ids_leaf_key", kPaneRelayIdsLeafKey},
    {9, "agent_last_params", kAgentLastParams},
    {10, "diff_review_notes", kDiffReviewNotes},
    {11, "workspace_linked_issue", kWorkspaceLinkedIssue},
    {12, "workspace_tint", kWorkspaceTint},
    {13, "agent_sessions_drop_workspace_fk", kAgentSessionsDropWorkspaceFk},
    {14, "projects_sort_order", kProjectsSortOrder},
    {15, "workspaces_sort_order", kWorkspacesSortOrder},
    {16, "workspaces_pinned", kWorkspacesPinned},
    {17, "agent_sessions_title", kAgentSessionsTitle},
    {18, "agent_sessions_last_message", kAgentSessionsLastMessage},
    {19, "remote_devices", kRemoteDevices},
    {20, "remote_devices_read_only", kRemoteDevicesReadOnly},
    {21, "schedules", kSchedules},
    {22, "schedules_target_session", kSchedulesTargetSession},
    {23, "team_runs", kTeamRuns},
    {24, "coord_state", kCoordState},
    {25, "diff_review_notes_anchor_text", kDiffReviewNotesAnchorText},
    {26, "workspace_comment_and_phase", kWorkspaceCommentAndPhase},
    {27, "team_role_agent", kTeamRoleAgent},
    {28, "schedules_cron", kSchedulesCron},
    {29, "workspace_branch_minted", kWorkspaceBranchMinted},
    {30, "workspace_adoption_and_project_prefs", kWorkspaceAdoptionAndProjectPrefs},
    {31, "sim_device_approvals", kSimDeviceApprovals},
}};

}  // namespace

// The span views a constant array that lasts for the whole program, so callers may keep it.
std::span<const EmbeddedMigration> embedded_migrations() { return kMigrations; }

}  // namespace quenox
