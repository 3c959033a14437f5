import { defineConfig } from 'vite'
import react from '@vitejs/plugin-react'

// Absolute asset paths: the page is served at deep routes (/settings/servers) in browsers, and at
// bhapp://localhost/ in the desktop window; relative paths would break the former.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    chunkSizeWarningLimit: 2000,
  },
  server: { port: 5210, strictPort: true },
})
