// The request module: connection core, route wrappers and address helpers.
export * from './client'
export * from './routes'
