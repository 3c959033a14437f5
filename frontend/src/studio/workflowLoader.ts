// The creation studio's workflow loader as the gallery sees it. The studio itself is built later:
// until then no library item offers a workflow, so tiles show no "Load workflow" entry.

export interface WorkflowSource {
  id: number
  directory_id?: number | null
  library_id?: string | null
  file_hash?: string | null
  is_local_direct_file?: boolean
}

/** Whether a generation workflow can be loaded for the item (never for items opened from a file). */
export async function isWorkflowAvailable(item: WorkflowSource): Promise<boolean> {
  if (item.is_local_direct_file) return false
  if (!item.library_id || !item.directory_id || item.directory_id <= 0 || item.id <= 0 || !item.file_hash) return false
  return false
}

/** Loads the item's workflow into the studio. */
export async function loadWorkflow(_item: WorkflowSource): Promise<void> {
  throw new Error('The creation studio is not available in this build')
}
