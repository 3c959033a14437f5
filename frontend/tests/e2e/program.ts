// The built program every browser test runs against. Without it no test here can mean anything, so
// a file that imports this fails at once with what to set.
const named = process.env.BRINDLEHUB_E2E_SERVER
if (!named) throw new Error('BRINDLEHUB_E2E_SERVER does not name the program to test (the built build/brindlehub)')
export const program: string = named
