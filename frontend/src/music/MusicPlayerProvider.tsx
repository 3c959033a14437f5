// The music player context around the routed views. The player itself is built with the music
// views; until then no session runs.
import { createContext, useContext, type ReactNode } from 'react'

export interface MusicPlayerValue {
  /** The current music session, or null while nothing plays. */
  session: null
  fullPlayerOpen: boolean
}

const MusicPlayerContext = createContext<MusicPlayerValue>({ session: null, fullPlayerOpen: false })

export function useMusicPlayer(): MusicPlayerValue {
  return useContext(MusicPlayerContext)
}

export default function MusicPlayerProvider({ children }: { children: ReactNode }) {
  return <MusicPlayerContext.Provider value={{ session: null, fullPlayerOpen: false }}>{children}</MusicPlayerContext.Provider>
}
