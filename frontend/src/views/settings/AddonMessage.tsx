// A reason or an error on an add-on card: what failed first, the whole text folded beneath it. The
// card keeps its size however long the text is (pip's output runs to kilobytes).
import { messageLead } from './addonsModel'

export function AddonMessage({ text, className, alert = false }: { text: string; className: string; alert?: boolean }) {
  const lead = messageLead(text)
  return (
    <div className={`addon-message ${className}`} role={alert ? 'alert' : undefined}>
      <p className="addon-message-lead">{lead}</p>
      {lead !== text.trim() && (
        <details className="addon-message-details">
          <summary>Show details</summary>
          <pre>{text}</pre>
        </details>
      )}
    </div>
  )
}
