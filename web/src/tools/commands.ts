import type { CommandRoutes } from "../api";
import type { McpEdit, McpFileStamp, McpScan, McpWriteReport } from "./types";
import type { FileRev, SkillDetail, SkillFileList, SkillFileText, SkillScan } from "./skills_types";
import type { AdoptRequest, RepairRequest, WriteReport } from "./skill_changes";

type Cwd = { cwd?: string | null };
type Ticketed = { dryRun: boolean; ticket?: string | null };

/** The tools screen's commands: the agents' tool surfaces, MCP servers and skills. */
export interface ToolsCommands {
  tool_surfaces: { args: Cwd; result: unknown };
  tools_scan_mcp: { args: Cwd; result: McpScan };
  tools_apply_mcp: {
    args: Cwd & { edits: McpEdit[]; dryRun: boolean; stamps: McpFileStamp[] };
    result: McpWriteReport;
  };
  tools_scan_skills: { args: Cwd & { extra: string[] }; result: SkillScan };
  tools_skill_detail: { args: Cwd & { name: string; extra: string[] }; result: SkillDetail };
  tools_list_skill_files: { args: Cwd & { body: string }; result: SkillFileList };
  tools_read_skill_file: { args: Cwd & { body: string; rel: string }; result: SkillFileText };
  tools_write_skill_file: { args: Cwd & { body: string; rel: string; text: string; rev: FileRev }; result: FileRev };
  tools_adopt_skills: {
    args: Cwd & Ticketed & { items: AdoptRequest[]; mainStore: string };
    result: WriteReport;
  };
  tools_toggle_skill: {
    args: Cwd & Ticketed & { name: string; store: string; body?: string | null; on: boolean };
    result: WriteReport;
  };
  tools_delete_skill: {
    args: Cwd & Ticketed & { name: string; opts: { keepBodies: boolean }; extra: string[] };
    result: WriteReport;
  };
  tools_delete_body: { args: Cwd & Ticketed & { name: string; body: string; extra: string[] }; result: WriteReport };
  tools_unlink_ref: { args: Cwd & Ticketed & { path: string }; result: WriteReport };
  tools_repair_links: { args: Cwd & Ticketed & { items: RepairRequest[] }; result: WriteReport };
}

export const TOOLS_ROUTES = {
  tool_surfaces: "gate",
  tools_scan_mcp: "gate",
  tools_apply_mcp: "gate",
  tools_scan_skills: "gate",
  tools_skill_detail: "gate",
  tools_list_skill_files: "gate",
  tools_read_skill_file: "gate",
  tools_write_skill_file: "gate",
  tools_adopt_skills: "gate",
  tools_toggle_skill: "gate",
  tools_delete_skill: "gate",
  tools_delete_body: "gate",
  tools_unlink_ref: "gate",
  tools_repair_links: "gate",
} as const satisfies CommandRoutes<ToolsCommands>;
