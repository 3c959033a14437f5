// A stand-in for the desktop shell's injected object and script-message handler.
export interface ShellMessage {
  secret: string
  cmd: string
  args: Record<string, unknown>
}

export type CommandHandler = (cmd: string, args: Record<string, unknown>) => unknown

export interface FakeShell {
  calls: ShellMessage[]
  commands(name: string): ShellMessage[]
  remove(): void
}

export function installFakeShell(handler: CommandHandler = () => null): FakeShell {
  const calls: ShellMessage[] = []
  const w = window as unknown as Record<string, unknown>
  w.__BRINDLEHUB_SHELL__ = { secret: 'run-secret' }
  w.webkit = {
    messageHandlers: {
      brindlehub: {
        postMessage: async (message: ShellMessage) => {
          calls.push(message)
          return handler(message.cmd, message.args)
        },
      },
    },
  }
  return {
    calls,
    commands: (name) => calls.filter((c) => c.cmd === name),
    remove() {
      delete w.__BRINDLEHUB_SHELL__
      delete w.webkit
    },
  }
}
