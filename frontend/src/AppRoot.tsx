// The page's root: the direct-file viewer beside the start-up gate, so a file handed over by the
// desktop process can be shown at any stage of start-up. Only the desktop window hands files over;
// in a browser there is no shell to ask.
import { shellPresent } from './desktop/bridge'
import DirectFileViewer from './direct/DirectFileViewer'
import StartupGate from './shell/StartupGate'

export default function AppRoot() {
  return (
    <>
      {shellPresent() && <DirectFileViewer />}
      <StartupGate />
    </>
  )
}
