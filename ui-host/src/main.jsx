import './mark.js';
import { startHostPage } from './start.jsx';

startHostPage();
