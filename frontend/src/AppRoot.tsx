// The page's root: the direct-file viewer beside the start-up gate, so a file handed over by the
// desktop process can be shown at any stage of start-up.
import DirectFileViewer from './direct/DirectFileViewer'
import StartupGate from './shell/StartupGate'

export default function AppRoot() {
  return (
    <>
      <DirectFileViewer />
      <StartupGate />
    </>
  )
}
