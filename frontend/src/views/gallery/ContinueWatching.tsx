// The continue-watching strip of the video page. Built with watch history; until then it is empty.
export default function ContinueWatching() {
  return null
}
