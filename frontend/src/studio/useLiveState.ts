// State that callbacks outliving a render read through a ref. The setter writes the ref at once, so
// a handler that sets a value and reads it again in the same turn sees its own write.
import { useCallback, useRef, useState, type RefObject } from 'react'

/** A ref holding the latest render's value, for listeners set up once. */
export function useLatest<T>(value: T): RefObject<T> {
  const ref = useRef(value)
  ref.current = value
  return ref
}

export function useLiveState<T>(initial: T): [T, (next: T) => void, RefObject<T>] {
  const [value, setValue] = useState(initial)
  const ref = useLatest(value)
  const set = useCallback(
    (next: T) => {
      ref.current = next
      setValue(next)
    },
    [ref],
  )
  return [value, set, ref]
}
