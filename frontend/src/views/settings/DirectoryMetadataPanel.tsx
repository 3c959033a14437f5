// A directory's ComfyUI metadata settings: which graph nodes hold the positive and the negative
// prompt, and the metadata format of its files. The nodes come from a sample of its PNG files.
import { useEffect, useState } from 'react'
import { getComfyuiNodes, updateComfyuiConfig } from '../../api/routes'
import { errorText } from './watchDirectoriesModel'

interface PromptNode {
  node_id: string
  node_type: string
  field: string | null
  has_text: boolean
  sample_text: string | null
}

export const METADATA_FORMATS = ['auto', 'a1111', 'comfyui', 'none'] as const

export interface DirectoryMetadataPanelProps {
  directoryId: number
  name: string
  libraryId: string | null
  metadataFormat: string | null
  onSaved(): void
  onClose(): void
}

const joinIds = (ids: unknown) => (Array.isArray(ids) ? ids.map(String).join(', ') : '')

export default function DirectoryMetadataPanel(props: DirectoryMetadataPanelProps) {
  const { directoryId, name, libraryId, onSaved, onClose } = props
  const [nodes, setNodes] = useState<PromptNode[] | null>(null)
  const [samples, setSamples] = useState(0)
  const [prompt, setPrompt] = useState('')
  const [negative, setNegative] = useState('')
  const [format, setFormat] = useState(props.metadataFormat ?? 'auto')
  const [error, setError] = useState<string | null>(null)
  const [saving, setSaving] = useState(false)

  useEffect(() => {
    let alive = true
    getComfyuiNodes(directoryId, libraryId)
      .then((reply) => {
        if (!alive) return
        setNodes(Array.isArray(reply?.nodes) ? reply.nodes : [])
        setSamples(Number(reply?.samples_scanned ?? 0))
        setPrompt(joinIds(reply?.current_config?.comfyui_prompt_node_ids))
        setNegative(joinIds(reply?.current_config?.comfyui_negative_node_ids))
      })
      .catch((e) => {
        if (!alive) return
        setNodes([])
        setError(`Failed to load nodes: ${errorText(e)}`)
      })
    return () => {
      alive = false
    }
  }, [directoryId, libraryId])

  const save = async () => {
    setSaving(true)
    setError(null)
    try {
      await updateComfyuiConfig(
        directoryId,
        { comfyui_prompt_node_ids: prompt, comfyui_negative_node_ids: negative, metadata_format: format },
        libraryId,
      )
      onSaved()
      onClose()
    } catch (e) {
      setError(`Failed to save: ${errorText(e)}`)
    } finally {
      setSaving(false)
    }
  }

  const addTo = (current: string, id: string) => {
    const ids = current.split(',').map((s) => s.trim()).filter(Boolean)
    return ids.includes(id) ? current : [...ids, id].join(', ')
  }

  return (
    <div className="modal-overlay">
      <div className="modal metadata-panel" role="dialog" aria-label={`ComfyUI metadata: ${name}`}>
        <h3>ComfyUI metadata: {name}</h3>
        {error && <p className="error-text">{error}</p>}
        {nodes === null ? (
          <p>Loading...</p>
        ) : (
          <>
            <p className="hint">{samples} PNG files sampled</p>
            <table className="node-table">
              <thead>
                <tr>
                  <th>Node</th>
                  <th>Type</th>
                  <th>Text</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {nodes.map((node) => (
                  <tr key={node.node_id}>
                    <td>{node.node_id}</td>
                    <td>{node.node_type}</td>
                    <td title={node.field ?? undefined}>{node.sample_text ?? ''}</td>
                    <td>
                      {node.has_text && (
                        <>
                          <button onClick={() => setPrompt(addTo(prompt, node.node_id))}>Positive</button>
                          <button onClick={() => setNegative(addTo(negative, node.node_id))}>Negative</button>
                        </>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </>
        )}
        <label className="field-row">
          Positive prompt nodes
          <input value={prompt} onChange={(e) => setPrompt(e.target.value)} placeholder="e.g. 6, 12" />
        </label>
        <label className="field-row">
          Negative prompt nodes
          <input value={negative} onChange={(e) => setNegative(e.target.value)} placeholder="e.g. 7" />
        </label>
        <label className="field-row">
          Metadata format
          <select value={format} onChange={(e) => setFormat(e.target.value)}>
            {METADATA_FORMATS.map((f) => (
              <option key={f} value={f}>
                {f}
              </option>
            ))}
          </select>
        </label>
        <div className="modal-actions">
          <button className="primary-btn" disabled={saving} onClick={() => void save()}>
            {saving ? 'Saving...' : 'Save'}
          </button>
          <button onClick={onClose}>Close</button>
        </div>
      </div>
    </div>
  )
}
