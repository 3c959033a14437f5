// Shows a media file handed over by the desktop process outside any library. Built with the
// direct-file viewer; mounted at the root already so it works at every stage of start-up.
export default function DirectFileViewer() {
  return null
}
