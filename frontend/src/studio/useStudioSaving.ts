// Where finished images go: the writable libraries and image folders to choose from, saving one
// output on request or each new one automatically, and making an output folder.
import { useCallback, useRef, useState, type RefObject } from 'react'
import {
  createStudioOutputDirectory,
  creatorErrorText,
  importStudioOutput,
  type DirectoryChoice,
  type LibraryChoice,
} from '../api/creator'
import { autoSaveCandidates, chooseLibrary, COMFY_OUTPUT, loadDestinations } from './studioSaving'
import { choiceKey, obj, saveKey, STUDIO_TEXT, type SaveState, type StudioSession } from './studioSession'
import type { Note } from './useStudioNotices'
import { useLiveState } from './useLiveState'

export function useStudioSaving(options: {
  sessionRef: RefObject<StudioSession | null>
  epochRef: RefObject<number>
  note: Note
  fail: (error: unknown) => void
}) {
  const { sessionRef, epochRef, note, fail } = options
  const [libraries, setLibraries] = useState<LibraryChoice[]>([])
  const [directories, setDirectories, directoriesRef] = useLiveState<DirectoryChoice[]>([])
  const [library, setLibrary] = useState<string | null>(null)
  const [destination, setDestination, destinationRef] = useLiveState('')
  const [autoSave, setAutoSave, autoSaveRef] = useLiveState(false)
  const [saveStates, setSaveStates, saveStatesRef] = useLiveState<Record<string, SaveState>>({})
  const [creatingFolder, setCreatingFolder] = useState(false)
  // The outputs each session had when a destination was chosen: automatic saving leaves those alone.
  const existedAtChoice = useRef(new Map<string, Set<string>>())

  const setSaveState = (key: string, state: SaveState) => setSaveStates({ ...saveStatesRef.current, [key]: state })
  const destinationChoice = (key: string) => directoriesRef.current.find((d) => d.key === key) ?? null
  /** Where the studio page is told to put what it generates. */
  const outputDestination = () => (destinationRef.current === COMFY_OUTPUT ? 'comfy' : 'preview')

  const chooseDestination = (key: string) => {
    setDestination(key)
    const current = sessionRef.current
    if (current && key) existedAtChoice.current.set(choiceKey(current.id, key), new Set((current.outputs ?? []).map((o) => o.id)))
  }

  const saveOutput = async (outputId: string, automatic = false): Promise<boolean> => {
    const current = sessionRef.current
    const key = destinationRef.current
    const target = destinationChoice(key)
    if (!current || !target) return false
    const state = saveKey(current.id, outputId, key)
    setSaveState(state, 'saving')
    const epoch = epochRef.current
    try {
      await importStudioOutput(current.id, outputId, { libraryId: target.libraryId, directoryId: target.directoryId })
      if (epoch !== epochRef.current) return false
      setSaveState(state, 'saved')
      note(`Image saved to ${target.label}.`)
      return true
    } catch (error) {
      if (epoch !== epochRef.current) return false
      setSaveState(state, 'error')
      if (!automatic) fail(error)
      else note(creatorErrorText(error), true)
      return false
    }
  }

  const autoSaveNew = (current: StudioSession) => {
    const key = destinationRef.current
    if (!autoSaveRef.current || !destinationChoice(key)) return
    const existed = existedAtChoice.current.get(choiceKey(current.id, key)) ?? new Set<string>()
    const candidates = autoSaveCandidates(current.outputs ?? [], existed, (oid) => saveKey(current.id, oid, key) in saveStatesRef.current)
    for (const output of candidates) {
      void saveOutput(output.id, true).then((saved) => {
        if (saved || !autoSaveRef.current) return
        setAutoSave(false)
        note(STUDIO_TEXT.autoSavePaused, true)
      })
    }
  }

  const toggleAutoSave = (on: boolean) => {
    setAutoSave(on)
    if (on && sessionRef.current) autoSaveNew(sessionRef.current)
  }

  const refreshDestinations = useCallback(async () => {
    try {
      const found = await loadDestinations()
      setDirectories(found.directories)
      setLibraries(found.libraries)
      setLibrary((chosen) => chooseLibrary(found.libraries, chosen))
      return found
    } catch (error) {
      note(`${STUDIO_TEXT.destinationsFailed}${creatorErrorText(error)}`, true)
      return null
    }
  }, [note, setDirectories])

  const createFolder = async () => {
    setCreatingFolder(true)
    try {
      const reply = obj(await createStudioOutputDirectory(library))
      const found = await refreshDestinations()
      const key = `${reply.library_id ?? library}:${reply.directory_id}`
      if (!found?.directories.some((d) => d.key === key)) {
        note(STUDIO_TEXT.folderUnavailable, true)
        return
      }
      chooseDestination(key)
      const name = typeof reply.name === 'string' && reply.name ? reply.name : 'Created Images'
      note(`${name}${STUDIO_TEXT.folderReady}`)
    } catch (error) {
      fail(error)
    } finally {
      setCreatingFolder(false)
    }
  }

  /** Forgets what was saved from the session that is gone. */
  const forgetSession = useCallback(() => {
    existedAtChoice.current.clear()
    setSaveStates({})
  }, [setSaveStates])

  /** Forgets the destinations of the server that is being left. */
  const clearDestinations = useCallback(() => {
    setDirectories([])
    setLibraries([])
    setDestination('')
  }, [setDirectories, setDestination])

  return {
    libraries,
    directories,
    library,
    setLibrary,
    destination,
    autoSave,
    saveStates,
    creatingFolder,
    outputDestination,
    chooseDestination,
    saveOutput,
    autoSaveNew,
    toggleAutoSave,
    refreshDestinations,
    createFolder,
    forgetSession,
    clearDestinations,
  }
}
