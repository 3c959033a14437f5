// The watched directories as options of a selector, after its "none chosen" option.
import { directoryLabel, type LocalDirectory } from './onlineModel'

export default function DirectoryOptions({ none, directories }: { none: string; directories: LocalDirectory[] }) {
  return (
    <>
      <option value="">{none}</option>
      {directories.map((d) => (
        <option key={d.id} value={String(d.id)}>
          {directoryLabel(d)}
        </option>
      ))}
    </>
  )
}
