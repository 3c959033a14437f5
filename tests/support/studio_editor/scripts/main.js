// Stand-in for the editor's entry bundle: sets the editor up once its modules have loaded.
import { app } from "./app.js";
app.setup();
