// The studio page script's pure rules, run from the very file the add-on serves. It is loaded in a
// fresh context without a window, where it only exports its rules.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import vm from 'node:vm'
import { describe, expect, it } from 'vitest'

const source = readFileSync(resolve(__dirname, '../../../sidecars/brindle-create/assets/brindle-create.js'), 'utf8')
const sandbox = { module: { exports: {} as any }, console }
vm.runInNewContext(source, sandbox)
const R = sandbox.module.exports

const REF = 'brindleref:' + 'a'.repeat(64)
const OTHER = 'brindleref:' + 'b'.repeat(64)
const crop = (over: object = {}) =>
  JSON.stringify({ version: 1, image: REF, source_size: [800, 600], aspect: 'Free', bounds: [0.1, 0.1, 0.9, 0.9], ...over })
const stroke = (points: number[][], over: object = {}) => ({ size: 0.05, points, ...over })
const mask = (strokes: object[], over: object = {}) => JSON.stringify({ version: 1, image: REF, strokes, ...over })

describe('message guard', () => {
  const parent = {}
  const base = { channel: 'brindle-create-basic-v1', sessionId: 's1', requestId: 'r1', action: 'snapshot', payload: {} }
  const ctx = (parentOrigin: string | null = null) =>
    ({ parent, ownOrigin: 'http://127.0.0.1:8790', sessionId: 's1', parentOrigin })
  const ev = (data: object, origin = 'http://127.0.0.1:8790', source: object = parent) => ({ data, origin, source })
  it.each([
    ['first snapshot from the own origin', ev(base), ctx(), true],
    ['first snapshot from the desktop window', ev(base, 'bhapp://localhost'), ctx(), true],
    ['a patch before any snapshot', ev({ ...base, action: 'patch' }), ctx(), false],
    ['a patch after the snapshot', ev({ ...base, action: 'patch' }), ctx('http://127.0.0.1:8790'), true],
    ['another origin of the same server', ev(base, 'http://localhost:8790'), ctx(), false],
    ['the other allowed origin once one is chosen', ev(base, 'bhapp://localhost'), ctx('http://127.0.0.1:8790'), false],
    ['an opaque origin', ev(base, 'null'), ctx(), false],
    ['a sibling window', ev(base, 'http://127.0.0.1:8790', {}), ctx(), false],
    ['a wrong session', ev({ ...base, sessionId: 's2' }), ctx(), false],
    ['a wrong channel', ev({ ...base, channel: 'other' }), ctx(), false],
    ['an empty request id', ev({ ...base, requestId: '' }), ctx(), false],
    ['a request id of 256 characters', ev({ ...base, requestId: 'x'.repeat(256) }), ctx(), true],
    ['a request id of 257 characters', ev({ ...base, requestId: 'x'.repeat(257) }), ctx(), false],
    ['an unknown action', ev({ ...base, action: 'eval' }), ctx('http://127.0.0.1:8790'), false],
  ])('%s', (_name, event, context, want) => {
    expect(R.acceptRequest(event, context)).toBe(want)
  })
})

describe('documents', () => {
  it.each([
    ['a valid crop', crop(), REF, true],
    ['no crop', '', REF, true],
    ['reversed bounds', crop({ bounds: [0.9, 0.1, 0.1, 0.9] }), REF, false],
    ['an unknown aspect', crop({ aspect: '5:4' }), REF, false],
    ['another reference', crop(), OTHER, false],
    ['an extra key', crop({ extra: 1 }), REF, false],
    ['a source size of zero', crop({ source_size: [0, 600] }), REF, false],
  ])('crop: %s', (_n, text, ref, want) => expect(R.validCrop(text, ref)).toBe(want))

  const many = (n: number) => Array.from({ length: n }, () => stroke([[0.5, 0.5]]))
  it.each([
    ['a painted stroke', mask([stroke([[0.1, 0.1], [0.5, 0.5]])]), true],
    ['1,000 strokes', mask(many(1000)), true],
    ['1,001 strokes', mask(many(1001)), false],
    ['10,000 points', mask([stroke(Array.from({ length: 10000 }, () => [0.2, 0.2]))]), true],
    ['10,001 points', mask([stroke(Array.from({ length: 10000 }, () => [0.2, 0.2])), stroke([[0.3, 0.3]])]), false],
    ['a two-point rectangle', mask([stroke([[0.1, 0.1], [0.4, 0.4]], { shape: 'rectangle' })]), true],
    ['a three-point rectangle', mask([stroke([[0.1, 0.1], [0.4, 0.4], [0.5, 0.5]], { shape: 'rectangle' })]), false],
    ['an outpaint', mask([], { outpaint: { scale: 0.5, x: 0.5, y: 0.5, overlap: 16 } }), true],
    ['an extra outpaint key', mask([], { outpaint: { scale: 0.5, bleed: 1 } }), false],
    ['a stroke size of zero', mask([stroke([[0.1, 0.1]], { size: 0 })]), false],
    ['a point outside the image', mask([stroke([[1.1, 0.1]])]), false],
    ['another reference', JSON.stringify({ version: 1, image: OTHER, strokes: [] }), false],
  ])('selection: %s', (_n, text, want) => expect(R.validSelection(text, REF)).toBe(want))

  const subject = (over: object = {}) => JSON.stringify({ version: 1, image: REF, source: 'c'.repeat(64),
    mask: 'brindlemask:' + 'd'.repeat(64), width: 640, height: 480, ...over })
  it.each([
    ['valid', subject(), true],
    ['an upper-case source', subject({ source: 'C'.repeat(64) }), false],
    ['a mask id of another kind', subject({ mask: REF }), false],
    ['a fractional width', subject({ width: 1.5 }), false],
  ])('subject mask: %s', (_n, text, want) => expect(!!R.parseSubjectMask(text, REF)).toBe(want))

  it('without a canvas, a selection needs a painting stroke, an inversion or an outpaint', () => {
    const sel = (text: string) => R.hasSelection(R.parseSelection(text, REF), null)
    expect(sel(mask([stroke([[0.1, 0.1]], { erase: true })]))).toBe(false)
    expect(sel(mask([stroke([[0.1, 0.1]], { erase: true })], { inverted: true }))).toBe(true)
    expect(sel(mask([], { outpaint: { scale: 0.5 } }))).toBe(true)
  })
})

describe('LoRA rows', () => {
  const installed = ['a.safetensors', 'b.safetensors']
  const prev = R.readLoraRows(JSON.stringify([{ id: 'r1', lora_name: 'gone.safetensors', lora_hash: 'abc', block_preset: 'Face' }]))

  it('reads rows with defaults and numeric texts, and refuses names that leave the folder', () => {
    expect(R.readLoraRows('[{"model_weight":"0.5"}]')).toEqual([{ id: '1', enabled: true, lora_name: 'None',
      model_weight: 0.5, clip_weight: 1, block_preset: 'None', block_vector: '', inherit_block_vector: false, lora_hash: '' }])
    for (const name of ['/abs', 'a\\b', 'c:x', 'x/../y']) expect(R.readLoraRows(JSON.stringify([{ lora_name: name }]))).toBeNull()
  })

  it.each([
    ['129 rows', Array.from({ length: 129 }, (_, i) => ({ id: String(i) })), 'The LoRA rows contain invalid controls or duplicate IDs.'],
    ['duplicate ids', [{ id: 'x' }, { id: 'x' }], 'The LoRA rows contain invalid controls or duplicate IDs.'],
    ['an extra key', [{ id: 'x', strength: 1 }], 'The LoRA rows contain invalid controls or duplicate IDs.'],
    ['a weight out of range', [{ id: 'x', model_weight: 1001 }], 'The LoRA rows contain invalid controls or duplicate IDs.'],
    ['a changed advanced key', [{ id: 'r1', block_preset: 'None' }], 'Edit advanced LoRA block controls in the Advanced editor.'],
    ['an uninstalled name', [{ id: 'r2', lora_name: 'gone.safetensors' }], 'Choose an installed LoRA from the list.'],
  ])('refuses %s', (_n, rows, message) => {
    expect(() => R.validateLoras(rows, prev, installed)).toThrow(message)
  })

  it('keeps an uninstalled name unchanged for its row and clears the hash of a changed name', () => {
    expect(R.validateLoras([{ id: 'r1', model_weight: 0.3 }], prev, installed)[0])
      .toMatchObject({ lora_name: 'gone.safetensors', lora_hash: 'abc', block_preset: 'Face', model_weight: 0.3 })
    expect(R.validateLoras([{ id: 'r1', lora_name: 'a.safetensors' }], prev, installed)[0])
      .toMatchObject({ lora_name: 'a.safetensors', lora_hash: '', block_preset: 'Face' })
  })
})

describe('workflow identity', () => {
  const wf = { nodes: [{ id: 1, type: 'A', pos: [0, 0], size: [1, 1], widgets_values: [1] }], links: [],
    extra: { ds: { scale: 1, offset: [0, 0] }, other: 1 } }
  it('ignores placement, the view and the destination, not the values', () => {
    const moved = structuredClone(wf) as any
    moved.nodes[0].pos = [50, 50]
    moved.nodes[0].flags = { collapsed: true }
    moved.extra.ds = { scale: 2, offset: [9, 9] }
    moved.extra.bhz_output_destination = 'comfy'
    expect(R.recipe(moved)).toBe(R.recipe(wf))
    expect(R.canonical(moved)).not.toBe(R.canonical(wf))
    moved.nodes[0].widgets_values = [2]
    expect(R.recipe(moved)).not.toBe(R.recipe(wf))
  })
  it('counts empty and default graphs as stock', () => {
    expect(R.stockWorkflow({ nodes: [] }, null)).toBe(true)
    expect(R.stockWorkflow(wf, null)).toBe(false)
    expect(R.stockWorkflow({ ...wf, nodes: [{ ...wf.nodes[0], pos: [7, 7] }] }, wf)).toBe(true)
    expect(R.stockWorkflow({ ...wf, nodes: [{ ...wf.nodes[0], widgets_values: [5] }] }, wf)).toBe(false)
  })
})

describe('capabilities', () => {
  it.each([
    [{ class_type: 'UNETLoader', inputs: { unet_name: 'm.safetensors' } }, [], [['diffusion_models', 'm.safetensors']]],
    [{ class_type: 'BrindleLoRALoader', inputs: { slots_json: '[{"lora_name":"a"},{"lora_name":"b","enabled":false},{"lora_name":"None"}]' } }, [], [['loras', 'a']]],
    [{ class_type: 'BrindleEditStudio', inputs: { enabled: false, lora_name: 'x' } }, [], []],
    [{ class_type: 'BrindleEditStudio', inputs: { enabled: true, lora_name: 'None', use_reference_b: true, mask_b_mode: 'Prompt selection' } },
      ['SAM3_Detect'], [['checkpoints', 'sam3.1_multiplex_fp16.safetensors']]],
    [{ class_type: 'BrindleTiledUpscale', inputs: { upscale_engine: 'SeedVR2', seedvr2_model_name: 'm', seedvr2_vae_name: 'v' } },
      ['SeedVR2Preprocess', 'SeedVR2Conditioning', 'SeedVR2PostProcessing'], [['diffusion_models', 'm'], ['vae', 'v']]],
  ])('%j', (node, classes, models) => {
    expect(R.requirements(node)).toEqual({ classes, models })
  })
  it('words the missing parts', () => {
    expect(R.missingMessage(['X'], [])).toBe('Missing node types: X. Install the selected models and node packs before generating.')
    expect(R.missingMessage(['X', 'Y'], ['loras/a'])).toBe(
      'Missing node types: X, Y. Missing models: loras/a. Install the selected models and node packs before generating.')
  })
})

describe('start-up retries', () => {
  const storage = (initial: Record<string, string> = {}) => {
    const data = new Map(Object.entries(initial))
    return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data }
  }
  it('reloads after 1, 2, 4, 8 and 10 s, then gives up for that session', () => {
    const store = storage()
    const delays = Array.from({ length: R.START_RETRIES + 2 }, () => R.nextStartRetry(store, 's1'))
    expect(delays).toEqual([1000, 2000, 4000, 8000, 10000, null, null])
    expect(R.nextStartRetry(store, 's2')).toBe(1000)
  })
  it('does not reload when the attempts cannot be counted', () => {
    const broken = { getItem: () => null, setItem: () => { throw new Error('QuotaExceededError') } }
    expect(R.nextStartRetry(broken, 's1')).toBeNull()
    expect(R.nextStartRetry(storage({ s1: 'junk' }), 's1')).toBe(1000)
  })
})
