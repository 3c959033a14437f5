// The page's notification queue: any module raises a toast; mounted containers show it.
import { useCallback, useEffect, useRef, useState } from 'react'

export type ToastType = 'success' | 'error' | 'warning' | 'info'

export interface ToastRecord {
  id: number
  message: string
  type: ToastType
  duration: number
}

type Listener = (toast: ToastRecord) => void

export const DEFAULT_DURATION = 4000
export const ERROR_DURATION = 6000
export const LEAVE_MS = 300

let nextId = 1
const listeners: Listener[] = []

function raise(message: string, type: ToastType, duration: number): number {
  const record: ToastRecord = { id: nextId++, message, type, duration }
  // A toast raised with no container mounted is lost: nothing keeps it.
  for (const listener of [...listeners]) listener(record)
  return record.id
}

interface ToastFn {
  (message: string, type?: ToastType, duration?: number): number
  success(message: string, duration?: number): number
  error(message: string, duration?: number): number
  warning(message: string, duration?: number): number
  info(message: string, duration?: number): number
}

export const toast: ToastFn = Object.assign(
  (message: string, type: ToastType = 'info', duration: number = DEFAULT_DURATION) =>
    raise(message, type, duration),
  {
    success: (message: string, duration: number = DEFAULT_DURATION) => raise(message, 'success', duration),
    error: (message: string, duration: number = ERROR_DURATION) => raise(message, 'error', duration),
    warning: (message: string, duration: number = DEFAULT_DURATION) => raise(message, 'warning', duration),
    info: (message: string, duration: number = DEFAULT_DURATION) => raise(message, 'info', duration),
  },
)

const ICONS: Record<ToastType, string> = { success: '✓', error: '✗', warning: '⚠', info: 'ℹ' }

interface ShownToast extends ToastRecord {
  visible: boolean
}

export default function ToastContainer() {
  const [toasts, setToasts] = useState<ShownToast[]>([])
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>())
  const leaving = useRef(new Set<number>())

  const later = useCallback((fn: () => void, ms: number) => {
    const handle = setTimeout(() => {
      timers.current.delete(handle)
      fn()
    }, ms)
    timers.current.add(handle)
  }, [])

  const dismiss = useCallback(
    (id: number) => {
      if (leaving.current.has(id)) return
      leaving.current.add(id)
      setToasts((list) => list.map((t) => (t.id === id ? { ...t, visible: false } : t)))
      later(() => {
        leaving.current.delete(id)
        setToasts((list) => list.filter((t) => t.id !== id))
      }, LEAVE_MS)
    },
    [later],
  )

  useEffect(() => {
    const listener: Listener = (record) => {
      setToasts((list) => [...list, { ...record, visible: true }])
      if (record.duration > 0) later(() => dismiss(record.id), record.duration)
    }
    listeners.push(listener)
    const pending = timers.current
    return () => {
      const index = listeners.indexOf(listener)
      if (index >= 0) listeners.splice(index, 1)
      pending.forEach(clearTimeout)
      pending.clear()
    }
  }, [dismiss, later])

  if (toasts.length === 0) return null
  return (
    <div className="toast-container">
      {toasts.map((t) => (
        <div
          key={t.id}
          role={t.type === 'error' ? 'alert' : 'status'}
          className={`toast toast-${t.type} ${t.visible ? 'toast-enter' : 'toast-exit'}`}
          onClick={() => dismiss(t.id)}
        >
          <div className="toast-icon">{ICONS[t.type]}</div>
          <div className="toast-message">{t.message}</div>
        </div>
      ))}
    </div>
  )
}
