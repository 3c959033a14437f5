// The Curation Game's dialogs in the gallery: waiting for the next item, a failed fetch, and the end.
import type { MediaKind } from '../../lib/storage'
import type { CurationGame } from './useCurationGame'

export default function CurationDialogs({ game, kind }: { game: CurationGame; kind: MediaKind }) {
  if (!game.active) return null
  if (game.complete) {
    const plural = kind === 'video' ? 'videos' : 'images'
    const single = kind === 'video' ? 'video' : 'image'
    return (
      <div className="modal-overlay">
        <div className="modal" role="dialog" aria-label={`No more ${plural} left to curate`}>
          <h2>{`No more ${plural} left to curate`}</h2>
          <p>{`You’ve reviewed every non-favorited ${single} in this view.`}</p>
          {game.matchingFavoriteCount > 0 && (
            <p>{`Unfavorite all ${game.matchingFavoriteCount.toLocaleString()} matching items and start another curation run?`}</p>
          )}
          <div className="modal-buttons">
            {game.lastAction && (
              <button disabled={game.busy} onClick={() => void game.undo()}>
                Undo Last
              </button>
            )}
            <button disabled={game.busy} onClick={game.exit}>
              Done
            </button>
            {game.matchingFavoriteCount > 0 && (
              <button className="primary" disabled={game.busy} onClick={() => void game.unfavoriteAllAndRestart()}>
                {game.busy ? 'Resetting…' : 'Unfavorite & Run Again'}
              </button>
            )}
          </div>
        </div>
      </div>
    )
  }
  if (game.current) return null
  if (game.refillError !== null) {
    return (
      <div className="modal-overlay">
        <div className="modal" role="dialog" aria-label="Could not load the next item">
          <h2>Could not load the next item</h2>
          <p>{game.refillError}</p>
          <p>{game.lastAction ? 'Your last decision has been saved and will not be repeated.' : 'No curation decision was changed.'}</p>
          <div className="modal-buttons">
            <button disabled={game.busy} onClick={() => void game.retryRefill()}>
              Retry
            </button>
            <button disabled={game.busy} onClick={game.exit}>
              Exit
            </button>
          </div>
        </div>
      </div>
    )
  }
  if (!game.loading) return null
  return (
    <div className="modal-overlay">
      <div className="modal" role="dialog" aria-label="Loading the next item…">
        <h2>Loading the next item…</h2>
        <p>{game.lastAction ? 'Your last decision has been saved.' : 'Finding the first item…'}</p>
      </div>
    </div>
  )
}
