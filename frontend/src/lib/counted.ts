/** A count with its noun: the singular for exactly one ("1 song"), the plural otherwise ("0 songs"). */
export function counted(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`
}
